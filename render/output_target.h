// An output that appears under its final name only when it is complete.
//
// Everything is written under a hidden temporary name beside the final one (same directory,
// so the final rename stays on one file system); Commit() renames it into place, and an
// OutputTarget destroyed without Commit() removes what it wrote. A png sequence (Kind::
// Directory) is written into a temporary directory whose files are moved into the final
// directory on Commit(). An existing special file (a device such as /dev/null, or a named
// pipe) is written directly: it cannot be half-written, and it must never be replaced.
#pragma once

#include <string>

namespace qvrender {

class OutputTarget {
public:
    enum class Kind {
        File,
        Directory
    };

    OutputTarget(std::string final_path, Kind kind);
    ~OutputTarget();
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    // Creates the temporary file (empty) or directory, so an unwritable place is reported
    // before any work is done. Throws RenderError (output).
    void Create();

    const std::string& final_path() const { return final_path_; }
    // The temporary file, or for Kind::Directory the temporary directory.
    const std::string& temp_path() const { return temp_path_; }
    // For Kind::Directory: the final path's file-name part (a printf pattern) inside temp_path().
    std::string TempPattern() const;

    // Puts the output in place. Throws RenderError (output).
    void Commit();

private:
    void Discard() noexcept;

    std::string final_path_;
    Kind kind_;
    std::string temp_path_;
    bool direct_ = false; // writing straight into an existing special file
    bool created_ = false;
    bool committed_ = false;
};

} // namespace qvrender
