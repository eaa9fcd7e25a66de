#include "render/output_target.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "render/render_error.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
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

std::atomic<int> temp_counter{0};

std::string Reason(const std::error_code& ec) { return ec.message(); }

} // namespace

OutputTarget::OutputTarget(std::string final_path, Kind kind)
    : final_path_(std::move(final_path))
    , kind_(kind)
{
    const fs::path final_fs(final_path_);
    const std::string suffix = ".part-" + std::to_string(ProcessId()) + "-" + std::to_string(temp_counter++);
    const fs::path dir = final_fs.parent_path();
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
    return (fs::path(temp_path_) / fs::path(final_path_).filename()).string();
}

void OutputTarget::Create()
{
    const fs::path final_fs(final_path_);
    std::error_code ec;
    const fs::path dir = final_fs.parent_path().empty() ? fs::path(".") : final_fs.parent_path();
    if (!fs::is_directory(dir, ec))
        throw RenderError(kExitOutput, "cannot write output '" + final_path_ + "': directory '" +
                                           dir.string() + "' does not exist");
    if (kind_ == Kind::File && fs::is_directory(final_fs, ec))
        throw RenderError(kExitOutput, "cannot write output '" + final_path_ + "': it is a directory");
    const fs::file_status status = fs::status(final_fs, ec);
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
        const int fd = open(temp_path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
#endif
        if (fd < 0)
            throw RenderError(kExitOutput,
                              "cannot write output '" + final_path_ + "': " + std::strerror(errno));
#if defined(_WIN32)
        _close(fd);
#else
        close(fd);
#endif
    } else {
        if (!fs::create_directory(temp_path_, ec))
            throw RenderError(kExitOutput, "cannot write output '" + final_path_ + "': " +
                                               (ec ? Reason(ec) : std::string("temporary directory exists")));
    }
    created_ = true;
}

void OutputTarget::Commit()
{
    std::error_code ec;
    if (direct_) {
        committed_ = true;
        return;
    }
    if (kind_ == Kind::File) {
        fs::rename(temp_path_, final_path_, ec);
        if (ec)
            throw RenderError(kExitOutput, "cannot put output '" + final_path_ + "' in place: " + Reason(ec));
    } else {
        const fs::path dir = fs::path(final_path_).parent_path();
        for (const fs::directory_entry& entry : fs::directory_iterator(temp_path_, ec)) {
            fs::rename(entry.path(), dir / entry.path().filename(), ec);
            if (ec)
                throw RenderError(kExitOutput, "cannot put output '" +
                                                   (dir / entry.path().filename()).string() +
                                                   "' in place: " + Reason(ec));
        }
        if (ec)
            throw RenderError(kExitOutput,
                              "cannot read temporary directory '" + temp_path_ + "': " + Reason(ec));
        fs::remove(temp_path_, ec);
    }
    committed_ = true;
}

void OutputTarget::Discard() noexcept
{
    if (!created_ || committed_) return;
    std::error_code ec;
    if (kind_ == Kind::File)
        fs::remove(temp_path_, ec);
    else
        fs::remove_all(temp_path_, ec);
    created_ = false;
}

} // namespace qvrender
