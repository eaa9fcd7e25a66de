#include "render/output_guard.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "render/output_target.h"
#include "render/render_error.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#endif

namespace fs = std::filesystem;

namespace qvrender {
namespace {

bool IsTerminal(std::FILE* stream)
{
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// The same file: one device and inode (a hard or symbolic link, another spelling of the path),
// or one resolved path.
bool SameFile(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    std::error_code ec_a;
    std::error_code ec_b;
    const fs::path ra = fs::weakly_canonical(fs::absolute(a, ec_a), ec_a);
    const fs::path rb = fs::weakly_canonical(fs::absolute(b, ec_b), ec_b);
    return !ec_a && !ec_b && ra == rb;
}

// An existing file that writing the output would replace: a regular file, also through a
// link. Devices and named pipes are written into; directories are reported when the output is
// created.
bool WouldReplace(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// Whether `name` is a file name the printf pattern `pattern` (%d, %0Nd, %%) writes, and with
// which frame number.
bool MatchesSequencePattern(const std::string& pattern, const std::string& name, long long* number)
{
    std::size_t n = 0;
    bool has_number = false;
    long long value = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            if (n >= name.size() || name[n] != pattern[i]) return false;
            ++n;
            continue;
        }
        std::size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '%') {
            if (n >= name.size() || name[n] != '%') return false;
            ++n;
            i = j;
            continue;
        }
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
        if (j >= pattern.size() || pattern[j] != 'd' || has_number) return false;
        const std::size_t digits_start = n;
        value = 0;
        while (n < name.size() && name[n] >= '0' && name[n] <= '9' && n - digits_start < 18) {
            value = value * 10 + (name[n] - '0');
            ++n;
        }
        if (n == digits_start) return false;
        has_number = true;
        i = j;
    }
    if (n != name.size() || !has_number) return false;
    *number = value;
    return true;
}

// The existing files a png sequence would replace, in name order.
std::vector<fs::path> SequenceFiles(const std::string& pattern, int first, long long last)
{
    std::vector<fs::path> found;
    const fs::path p(pattern);
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    const std::string name_pattern = p.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        long long number = 0;
        if (!MatchesSequencePattern(name_pattern, it->path().filename().string(), &number)) continue;
        if (number < first || (last >= 0 && number > last)) continue;
        if (WouldReplace(it->path())) found.push_back(p.parent_path() / it->path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Asks on the terminal as ffmpeg does. Ctrl-C or a termination while asking ends the program
// at once: nothing has been written yet.
bool AskToReplace(const std::string& question)
{
    using Handler = void (*)(int);
    const Handler old_int = std::signal(SIGINT, SIG_DFL);
    const Handler old_term = std::signal(SIGTERM, SIG_DFL);
    std::fprintf(stderr, "%s Overwrite? [y/N] ", question.c_str());
    std::fflush(stderr);
    char answer[64] = {};
    const bool read = std::fgets(answer, sizeof(answer), stdin) != nullptr;
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    if (!read) std::fputc('\n', stderr);
    std::size_t i = 0;
    while (answer[i] == ' ' || answer[i] == '\t') ++i;
    return read && (answer[i] == 'y' || answer[i] == 'Y');
}

std::string Hex(unsigned long long v)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%llx", v);
    return text;
}

// FNV-1a: a short, stable name for a pattern of any length.
unsigned long long NameHash(const std::string& text)
{
    unsigned long long h = 14695981039346656037ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// One render at a time writes a png sequence pattern of a directory: a lock named after the
// directory and the pattern, held until the process ends (however it ends: the system releases
// it) and leaving no file behind. On Linux, a name in the abstract socket namespace; on
// Windows, a named mutex.
void LockSequence(const std::string& pattern)
{
    const fs::path p(pattern);
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    const std::string busy = "another render is writing the png sequence '" + pattern +
                             "'; not started (wait for it to finish, or choose another name)";
#if defined(_WIN32)
    std::error_code ec;
    std::string key = fs::weakly_canonical(fs::absolute(p, ec), ec).string();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = "Local\\quorvel-sequence-" + Hex(NameHash(key));
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        throw RenderError(kExitOutput, busy);
    }
    // The handle stays open until the process ends.
#else
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return; // a missing directory is reported when the output is made
    const std::string key = "quorvel-sequence-" + Hex(static_cast<unsigned long long>(st.st_dev)) + "-" +
                            Hex(static_cast<unsigned long long>(st.st_ino)) + "-" +
                            Hex(NameHash(p.filename().string()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, key.data(), key.size()); // sun_path[0] = 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int e = errno;
        close(fd);
        if (e == EADDRINUSE) throw RenderError(kExitOutput, busy);
    }
    // The socket stays open until the process ends.
#endif
}

} // namespace

bool IsSequencePattern(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') continue;
        std::size_t j = i + 1;
        if (j < name.size() && name[j] == '%') {
            i = j;
            continue;
        }
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
        if (j < name.size() && name[j] == 'd') return true;
    }
    return false;
}

void GuardOutputs(const GuardRequest& request)
{
    GuardRequest r = request;
    for (const std::string& pattern : request.input_patterns)
        for (const fs::path& file : SequenceFiles(pattern, 0, -1)) r.inputs.push_back(file.string());

    // One name, one output: the same file twice would be encoded twice, and the second could
    // not be put in place.
    for (std::size_t k = 0; k < r.outputs.size(); ++k)
        for (std::size_t j = 0; j < k; ++j)
            if (r.outputs[j] == r.outputs[k] || SameFile(r.outputs[j], r.outputs[k]))
                throw RenderError(
                    kExitUsage,
                    "output '" + r.outputs[k] + "' is given twice" +
                        (r.outputs[j] == r.outputs[k] ? std::string() : " (as '" + r.outputs[j] + "')"));

    for (std::size_t k = 0; k < r.outputs.size(); ++k)
        if (k < r.is_pattern.size() && r.is_pattern[k]) LockSequence(r.outputs[k]);

    // The files each output would write or replace.
    std::vector<std::vector<fs::path>> existing(r.outputs.size());
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
        const bool pattern = k < r.is_pattern.size() && r.is_pattern[k];
        if (pattern)
            existing[k] = SequenceFiles(r.outputs[k], r.first_frame, r.last_frame);
        else if (WouldReplace(r.outputs[k]))
            existing[k].push_back(r.outputs[k]);
    }

    // Never an input, whatever -y says.
    for (std::size_t k = 0; k < r.outputs.size(); ++k)
        for (const std::string& input : r.inputs)
            for (const fs::path& file : existing[k])
                if (SameFile(file, input))
                    throw RenderError(kExitOutput,
                                      "output '" + file.string() + "' is the input '" + input +
                                          "'; it would be destroyed (choose another output name)");

    if (r.overwrite == Overwrite::Always) AllowReplacing("");
    const bool can_ask = !r.stdin_is_data && IsTerminal(stdin) && IsTerminal(stderr);
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
        if (existing[k].empty() || r.overwrite == Overwrite::Always) continue;
        const std::string first = existing[k].front().string();
        const bool one = existing[k].size() == 1;
        const std::string listed = one ? "output '" + first + "' already exists"
                                       : std::to_string(existing[k].size()) + " files of '" + r.outputs[k] +
                                             "' already exist (such as '" + first + "')";
        if (r.overwrite == Overwrite::Never) throw RenderError(kExitOutput, listed + "; not replaced (-n)");
        if (!can_ask)
            throw RenderError(kExitOutput,
                              listed + "; not replaced (give -y to replace, -n to never replace)");
        const std::string question = one ? "File '" + first + "' already exists."
                                         : std::to_string(existing[k].size()) + " files of '" + r.outputs[k] +
                                               "' already exist, such as '" + first + "'.";
        if (!AskToReplace(question)) throw RenderError(kExitOutput, listed + "; not replaced");
        AllowReplacing(r.outputs[k]);
    }
}

} // namespace qvrender
