/*
 * Keeps an output under a hidden temporary name beside its final one until it is complete. The
 * constructor picks a unique temporary name, Create() reserves it exclusively, the render writes
 * there, and Commit() moves the result to the final name. If Commit() never finishes, the
 * destructor's Discard() removes what Create() made. Replacing what stands at the final name
 * depends on process-wide permission set by AllowReplacing() and read in Commit(); without it,
 * MoveWithoutReplacing() refuses an occupied name.
 */
#include "render/output_target.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "render/output_errors.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qvrender {
namespace {

long ProcessId()
{
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// Each constructor takes the next value, so two targets for the same name in one process get
// different temporary names.
std::atomic<int> temp_counter{0};

std::string Reason(const std::error_code& ec) { return ec.message(); }

// Names whose file the user allowed replacing; `replace_all` for -y.
std::set<std::string> replaceable;
bool replace_all = false;

// Matches the name exactly as it was given, so "out.mp4" and "./out.mp4" are different entries.
bool MayReplace(const std::string& final_path) { return replace_all || replaceable.count(final_path) != 0; }

#if !defined(_WIN32)
// The identity of the file at `path`, to undo only moves whose file is still ours.
std::pair<dev_t, ino_t> FileId(const std::string& path)
{
    struct stat st {};
    // lstat identifies a link itself, not its target. A failed call gives {0, 0}.
    if (lstat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}
#endif

} // namespace

void AllowReplacing(const std::string& final_path)
{
    // An empty path stands for -y: every name may be replaced.
    if (final_path.empty())
        replace_all = true;
    else
        replaceable.insert(final_path);
}

int MoveWithoutReplacing(const std::string& from, const std::string& to)
{
#if defined(_WIN32)
    // Without MOVEFILE_REPLACE_EXISTING the move fails where a file stands.
    if (MoveFileExW(fs::path(from).c_str(), fs::path(to).c_str(), 0) != 0) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? EEXIST : EIO;
#else
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS mean the flag is not supported. Any other error, EEXIST included, is
    // returned as is.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link is made only where no name stands.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    // The file now has its final name, so the temporary name is dropped.
    unlink(from.c_str());
    return 0;
#endif
}

OutputTarget::OutputTarget(std::string final_path, Kind kind)
    : final_path_(std::move(final_path))
    , kind_(kind)
{
    const fs::path final_fs(final_path_);
    const std::string suffix = ".part-" + std::to_string(ProcessId()) + "-" + std::to_string(temp_counter++);
    const fs::path dir = final_fs.parent_path();
    // Example: for "clip.mp4" in process 4242, the first target writes ".clip.part-4242-0.mp4"
    // beside it.
    if (kind_ == Kind::File) {
        // Keep the extension: ffmpeg and viewers recognise the format by it.
        std::string name = ".";
        name += final_fs.stem().string();
        name += suffix;
        name += final_fs.extension().string();
        temp_path_ = (dir / name).string();
    } else {
        temp_path_ = (dir / (".quorvel-sequence" + suffix)).string();
    }
}

OutputTarget::~OutputTarget() { Discard(); }

std::string OutputTarget::TempPattern() const
{
    // Example: for "out/frame%04d.png" this is temp_path() followed by "/frame%04d.png".
    return (fs::path(temp_path_) / fs::path(final_path_).filename()).string();
}

void OutputTarget::Create()
{
    const fs::path final_fs(final_path_);
    std::error_code ec;
    // A bare file name has an empty parent, so the current directory is checked instead.
    const fs::path dir = final_fs.parent_path().empty() ? fs::path(".") : final_fs.parent_path();
    if (!fs::is_directory(dir, ec))
        ThrowCannotWrite(final_path_, "directory '" + dir.string() + "' does not exist");
    if (kind_ == Kind::File && fs::is_directory(final_fs, ec))
        ThrowCannotWrite(final_path_, "it is a directory");
    const fs::file_status status = fs::status(final_fs, ec);
    // An existing non-regular file is written in place. created_ stays false, so Discard() never
    // removes it.
    if (kind_ == Kind::File && !ec && fs::exists(status) && !fs::is_regular_file(status)) {
        direct_ = true;
        temp_path_ = final_path_;
        return;
    }

    if (kind_ == Kind::File) {
#if defined(_WIN32)
        const int fd =
            _open(temp_path_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        // O_EXCL fails where the name already exists, so no other file is taken over. The empty
        // file is closed at once: it only reserves the name.
        const int fd = open(temp_path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
#endif
        if (fd < 0) ThrowCannotWrite(final_path_, std::strerror(errno));
#if defined(_WIN32)
        _close(fd);
#else
        close(fd);
#endif
    } else {
        // create_directory returns false without an error when the directory already exists.
        if (!fs::create_directory(temp_path_, ec))
            ThrowCannotWrite(final_path_, ec ? Reason(ec) : std::string("temporary directory exists"));
    }
    // Set only after success, so Discard() removes only what Create() made.
    created_ = true;
}

void OutputTarget::Commit()
{
    std::error_code ec;
    if (direct_) {
        committed_ = true;
        return;
    }
    const bool may_replace = MayReplace(final_path_);
    if (kind_ == Kind::File) {
        if (may_replace) {
            fs::rename(temp_path_, final_path_, ec);
            if (ec) ThrowCannotPlace(final_path_, Reason(ec));
        } else if (const int e = MoveWithoutReplacing(temp_path_, final_path_); e == EEXIST) {
            ThrowAppeared(final_path_);
        } else if (e != 0) {
            ThrowCannotPlace(final_path_, std::strerror(e));
        }
    } else {
        CommitSequence(may_replace);
        // If CommitSequence() threw, this line is not reached and committed_ stays false.
        // Discard() then removes the directory together with the files moved back.
        fs::remove(temp_path_, ec);
    }
    committed_ = true;
}

// Moves every file of the temporary directory into the final one. Without the permission to
// replace, a name taken meanwhile undoes the moves made (each file still ours goes back into
// the temporary directory, which Discard() removes): the sequence is not mixed with another.
void OutputTarget::CommitSequence(bool may_replace)
{
    std::error_code ec;
    const fs::path dir = fs::path(final_path_).parent_path();
    std::vector<fs::path> names;
    // All names are gathered before any move, so moving files does not disturb the iteration.
    for (const fs::directory_entry& entry : fs::directory_iterator(temp_path_, ec))
        names.push_back(entry.path().filename());
    if (ec)
        ThrowCannotPlace(final_path_, "cannot read temporary directory '" + temp_path_ + "': " + Reason(ec));
#if defined(_WIN32)
    using Id = int;
    // Without file identities every id is 0, so each moved file counts as still ours.
    const auto file_id = [](const std::string&) { return 0; };
#else
    using Id = std::pair<dev_t, ino_t>;
    const auto file_id = FileId;
#endif
    std::vector<std::pair<fs::path, Id>> moved;
    for (const fs::path& name : names) {
        const fs::path from = fs::path(temp_path_) / name;
        const fs::path to = dir / name;
        // Taken before the move, because a rename keeps the identity and so it can be compared at
        // the final name.
        const Id id = file_id(from.string());
        int e = 0;
        if (may_replace) {
            fs::rename(from, to, ec);
            if (ec) e = ec.value();
        } else {
            e = MoveWithoutReplacing(from.string(), to.string());
        }
        if (e == 0) {
            moved.emplace_back(name, id);
            continue;
        }
        // Only files whose identity still matches are moved back, and without replacing, so a file
        // that took the name meanwhile stays.
        for (const auto& [back, back_id] : moved)
            if (file_id((dir / back).string()) == back_id)
                MoveWithoutReplacing((dir / back).string(), (fs::path(temp_path_) / back).string());
        if (e == EEXIST && !may_replace) ThrowAppeared(to.string());
        ThrowCannotPlace(to.string(), may_replace ? Reason(ec) : std::string(std::strerror(e)));
    }
}

void OutputTarget::Discard() noexcept
{
    // Clearing created_ makes a second call do nothing.
    if (!created_ || committed_) return;
    std::error_code ec;
    if (kind_ == Kind::File)
        fs::remove(temp_path_, ec);
    else
        fs::remove_all(temp_path_, ec);
    created_ = false;
}

} // namespace qvrender
