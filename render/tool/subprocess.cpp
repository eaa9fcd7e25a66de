/*
 * Starts a child program from an argument vector and moves bytes to and from it, with one
 * implementation for Windows handles and one for POSIX descriptors behind the same ChildProcess
 * methods. Start makes the pipes and a temporary file that holds the child's standard error,
 * launches the child, and keeps only the parent's ends in Handles. WriteAll and ReadUpTo use those
 * ends, and CloseInput and CloseOutput release them. Wait reaps the child once and caches the
 * result in status_ and waited_. LastErrorLine rereads the error file from its start and passes it
 * to LastLine, and the destructor closes the pipes before it waits.
 */
#include "render/tool/subprocess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qvrender {
namespace {

// Walks back one line at a time from the end, skipping trailing newlines, carriage returns and
// spaces, and returns the first line that is not empty. For example, "a\nprog 1\rprog 2\r\n" trims
// to the line "prog 1\rprog 2", and the part after its last '\r' gives "prog 2".
std::string LastLine(const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0) {
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
        std::size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::string line = text.substr(begin, end - begin);
        // A progress line ends in a carriage return, not a newline: keep its last part.
        const std::size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line = line.substr(cr + 1);
        if (!line.empty()) return line;
        // The line held only text before a trailing '\r', so the search moves on to the line
        // before it.
        end = begin;
    }
    return std::string();
}

} // namespace

#if defined(_WIN32)

// The parent's side of the child; a field stays null when that stream is not piped or the step
// that makes it has not run.
struct ChildProcess::Handles {
    HANDLE process = nullptr;
    HANDLE in_write = nullptr;
    HANDLE out_read = nullptr;
    HANDLE err_file = nullptr;
};

namespace {

// The command line a C runtime splits back into exactly these arguments.
void AppendQuoted(std::string* line, const std::string& arg)
{
    if (!line->empty()) line->push_back(' ');
    // An empty argument falls through to the quoting below and becomes "", so it still counts as
    // an argument.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line->append(arg);
        return;
    }
    line->push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            line->append(backslashes * 2 + 1, '\\');
        else
            line->append(backslashes, '\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, '\\');
    line->push_back('"');
}

// Trailing newlines and periods are cut so the text can follow "what: ". When the system gives no
// text, the message is "error N".
std::string SystemMessage(DWORD code)
{
    char buffer[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, sizeof(buffer), nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

// Resetting to null makes a second close, such as CloseInput followed by the destructor, do
// nothing.
void CloseIf(HANDLE* h)
{
    if (*h != nullptr && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
    *h = nullptr;
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, Io in, Io out,
                                                  std::string* error)
{
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->handles_ = std::make_unique<Handles>();
    Handles& h = *child->handles_;

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    HANDLE null_in = nullptr;
    HANDLE null_out = nullptr;
    // Only the child's pipe ends are closed here; the parent's ends already stored in h are closed
    // by the destructor when the returned null drops child.
    auto fail = [&](const std::string& what) {
        *error = what + ": " + SystemMessage(GetLastError());
        CloseIf(&child_in);
        CloseIf(&child_out);
        return nullptr;
    };
    if (in == Io::Pipe) {
        if (!CreatePipe(&child_in, &h.in_write, &inherit, 0)) return fail("cannot create a pipe");
        // The parent's end must not be inherited, or the child would hold both ends of its own
        // pipe and never see the end of its input.
        SetHandleInformation(h.in_write, HANDLE_FLAG_INHERIT, 0);
    } else {
        null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
        child_in = null_in;
    }
    if (out == Io::Pipe) {
        if (!CreatePipe(&h.out_read, &child_out, &inherit, 0)) return fail("cannot create a pipe");
        SetHandleInformation(h.out_read, HANDLE_FLAG_INHERIT, 0);
    } else {
        null_out = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
        child_out = null_out;
    }
    char temp_dir[MAX_PATH] = {};
    char temp_name[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp_dir);
    // A unique name in the temp directory. FILE_FLAG_DELETE_ON_CLOSE removes the file once the
    // last handle to it, the child's included, is closed.
    GetTempFileNameA(temp_dir, "qvr", 0, temp_name);
    h.err_file = CreateFileA(temp_name, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h.err_file == INVALID_HANDLE_VALUE) {
        h.err_file = nullptr;
        return fail("cannot create a temporary file");
    }

    std::string command_line;
    for (const std::string& arg : argv) AppendQuoted(&command_line, arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = h.err_file;
    PROCESS_INFORMATION info{};
    // CreateProcessA may write into its command-line buffer, so it gets a writable copy that ends
    // in a zero byte.
    std::vector<char> mutable_line(command_line.begin(), command_line.end());
    mutable_line.push_back('\0');
    const BOOL started = CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    if (!started) return fail("cannot run " + argv[0]);
    // The thread handle is not used. The child's pipe ends are closed in the parent so a read sees
    // the end when the child exits, and a write sees a broken pipe.
    CloseHandle(info.hThread);
    h.process = info.hProcess;
    CloseIf(&child_in);
    CloseIf(&child_out);
    return child;
}

// The pipes close first so a child blocked on them can go on. A child still running (a zero-time
// wait times out) is terminated before the wait.
ChildProcess::~ChildProcess()
{
    if (!handles_) return;
    CloseInput();
    CloseOutput();
    if (!waited_ && handles_->process != nullptr) {
        if (WaitForSingleObject(handles_->process, 0) == WAIT_TIMEOUT) Terminate();
        Wait();
    }
    CloseIf(&handles_->process);
    CloseIf(&handles_->err_file);
}

ChildProcess::WriteResult ChildProcess::WriteAll(const void* data, std::size_t size, std::string* error)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile takes a DWORD count, so at most 1 GiB goes in each call; partial writes loop.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handles_->in_write, p, chunk, &written, nullptr)) {
            const DWORD code = GetLastError();
            *error = SystemMessage(code);
            // Both codes mean the child has closed its read end; the caller can treat that apart
            // from other failures.
            return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE ? WriteResult::BrokenPipe
                                                                      : WriteResult::Failed;
        }
        p += written;
        size -= written;
    }
    return WriteResult::Ok;
}

long long ChildProcess::ReadUpTo(void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    std::size_t total = 0;
    while (total < size) {
        const std::size_t left = size - total;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(handles_->out_read, p + total, chunk, &got, nullptr)) {
            // A broken pipe on reading means the child closed its output. It counts as the end of
            // the stream, and the bytes read so far are returned.
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return -1;
        }
        if (got == 0) break;
        total += got;
    }
    return static_cast<long long>(total);
}

void ChildProcess::CloseInput() { CloseIf(&handles_->in_write); }
void ChildProcess::CloseOutput() { CloseIf(&handles_->out_read); }
void ChildProcess::Terminate()
{
    if (handles_->process != nullptr && !waited_) TerminateProcess(handles_->process, 1);
}

int ChildProcess::Wait()
{
    if (waited_) return status_;
    WaitForSingleObject(handles_->process, INFINITE);
    // If the exit code cannot be read, the status is 1.
    DWORD code = 1;
    GetExitCodeProcess(handles_->process, &code);
    status_ = static_cast<int>(code);
    waited_ = true;
    return status_;
}

std::string ChildProcess::LastErrorLine() const
{
    std::string text;
    if (handles_->err_file == nullptr) return text;
    // The child's writes moved the file position that it shares with this handle, so reading
    // starts again from the beginning.
    SetFilePointer(handles_->err_file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handles_->err_file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        text.append(buffer, got);
    return LastLine(text);
}

#else

struct ChildProcess::Handles {
    pid_t pid = -1;
    int in_write = -1;
    int out_read = -1;
    int err_file = -1;
};

namespace {

void CloseIf(int* fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Uses TMPDIR when it is set and not empty, else /tmp. Unlinking right after creation leaves the
// file reachable only through the descriptor.
int AnonymousTempFile()
{
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quorvel-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // O_CLOEXEC keeps the file out of other children; dup2 onto descriptor 2 in the spawned child
    // gives a copy without that flag.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.data());
    return fd;
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, Io in, Io out,
                                                  std::string* error)
{
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->handles_ = std::make_unique<Handles>();
    Handles& h = *child->handles_;

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    auto fail = [&](const std::string& what, int code) {
        *error = what + ": " + std::strerror(code);
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) CloseIf(fd);
        h.in_write = h.out_read = -1;
        return nullptr;
    };
    // Close-on-exec pipes leave the child only the copies placed on descriptors 0 and 1.
    if (in == Io::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return fail("cannot create a pipe", errno);
    if (out == Io::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) return fail("cannot create a pipe", errno);
    h.err_file = AnonymousTempFile();
    if (h.err_file < 0) return fail("cannot create a temporary file", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in == Io::Pipe)
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out == Io::Pipe)
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, h.err_file, 2);

    // We ignore SIGPIPE; the child gets the default disposition back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without this flag, posix_spawn ignores the signal set given above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns its error code instead of setting errno, so rc is
    // what goes to fail.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("cannot run " + argv[0], rc);

    h.pid = pid;
    CloseIf(&in_pipe[0]);
    CloseIf(&out_pipe[1]);
    h.in_write = in_pipe[1];
    h.out_read = out_pipe[0];
    return child;
}

ChildProcess::~ChildProcess()
{
    if (!handles_) return;
    CloseInput();
    CloseOutput();
    // A WNOHANG result of 0 means the child is still running, so it is sent SIGTERM and reaped. In
    // every other case waited_ is set so nothing reaps it twice.
    if (!waited_ && handles_->pid > 0) {
        if (waitpid(handles_->pid, &status_, WNOHANG) == 0) {
            Terminate();
            Wait();
        }
        waited_ = true;
    }
    CloseIf(&handles_->err_file);
}

ChildProcess::WriteResult ChildProcess::WriteAll(const void* data, std::size_t size, std::string* error)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A write may take only part of the buffer, so the loop goes on from where it stopped; an
        // interrupted call is retried.
        const ssize_t n = write(handles_->in_write, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            *error = std::strerror(code);
            // Because SIGPIPE is ignored in this process, writing to a child that closed its input
            // fails with EPIPE instead of ending the process.
            return code == EPIPE ? WriteResult::BrokenPipe : WriteResult::Failed;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return WriteResult::Ok;
}

long long ChildProcess::ReadUpTo(void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = read(handles_->out_read, p + total, size - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(total);
}

void ChildProcess::CloseInput() { CloseIf(&handles_->in_write); }
void ChildProcess::CloseOutput() { CloseIf(&handles_->out_read); }
void ChildProcess::Terminate()
{
    if (handles_->pid > 0 && !waited_) kill(handles_->pid, SIGTERM);
}

int ChildProcess::Wait()
{
    if (waited_) return status_;
    int raw = 0;
    // Retried on EINTR. Any other failure leaves raw at 0, which decodes below as exit status 0.
    while (waitpid(handles_->pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            raw = 0;
            break;
        }
    }
    // A child killed by SIGTERM (15) gives 128 + 15 = 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : (WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 1);
    waited_ = true;
    return status_;
}

std::string ChildProcess::LastErrorLine() const
{
    std::string text;
    if (handles_->err_file < 0) return text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread reads at an explicit offset, so the file position shared with the child's
        // descriptor 2 is left alone, and the method stays const.
        const ssize_t n = pread(handles_->err_file, buffer, sizeof(buffer), offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return LastLine(text);
}

#endif

} // namespace qvrender
