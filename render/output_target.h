// An output that appears under its final name only when it is complete.
//
// Everything is written under a hidden temporary name beside the final one (same directory,
// so the final rename stays on one file system); Commit() renames it into place, and an
// OutputTarget destroyed without Commit() removes what it wrote. A png sequence (Kind::
// Directory) is written into a temporary directory whose files are moved into the final
// directory on Commit(). An existing special file (a device such as /dev/null, or a named
// pipe) is written directly: it cannot be half-written, and it must never be replaced.
//
// Putting in place never replaces what stands at the final name unless the user allowed it
// for that name (AllowReplacing: -y, or a "y" at the question): a file that appeared there
// while the render ran (another program's, another render's) is kept, and Commit() fails
// instead. With the permission, the output that finishes last stands, as with ffmpeg.
#pragma once

#include <string>

namespace qvrender {

// The user allowed replacing whatever stands at `final_path` (as the output is named), or at
// every output's name with `path` empty. Called once, before any output is put in place.
void AllowReplacing(const std::string& final_path);

// Moves `from` to `to` in one step unless a file (or a link, or anything) stands at `to`.
// Returns 0, or the errno (EEXIST when something stands there). Exposed for tests.
int MoveWithoutReplacing(const std::string& from, const std::string& to);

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

    // Puts the output in place. Throws RenderError (output), also when a file appeared at the
    // final name (or at one name of a png sequence) that may not be replaced; a sequence is then
    // put in place whole or not at all.
    void Commit();

private:
    void CommitSequence(bool may_replace);
    void Discard() noexcept;

    std::string final_path_;
    Kind kind_;
    std::string temp_path_;
    bool direct_ = false; // writing straight into an existing special file
    bool created_ = false;
    bool committed_ = false;
};

} // namespace qvrender
