// A child process started from an argument vector (never through a shell), with optional
// pipes to its standard input and from its standard output. Its standard error goes to an
// anonymous temporary file, so it can never block the child, and its last line is kept for
// the error message.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qvrender {

class ChildProcess {
public:
    enum class Io {
        Pipe,
        Null
    };

    // Starts argv[0] (searched in PATH when it names no directory). On failure returns null
    // and sets *error to the system's reason.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv, Io in, Io out,
                                               std::string* error);
    ~ChildProcess(); // closes the pipes, ends the child if still running, and reaps it

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    enum class WriteResult {
        Ok,
        BrokenPipe,
        Failed
    };
    // Writes every byte to the child's standard input.
    WriteResult WriteAll(const void* data, std::size_t size, std::string* error);
    // Reads up to `size` bytes from the child's standard output, stopping early only at the end
    // of the stream. Returns the count, or -1 on a read error.
    long long ReadUpTo(void* data, std::size_t size);

    void CloseInput();
    void CloseOutput();
    // Asks the child to stop now (when its remaining output is not wanted).
    void Terminate();

    // Waits for the child. Returns its exit status, or 128 + signal number.
    int Wait();
    // The last non-empty line the child wrote to its standard error, trimmed.
    std::string LastErrorLine() const;

private:
    ChildProcess() = default;
    struct Handles;
    std::unique_ptr<Handles> handles_;
    bool waited_ = false;
    int status_ = 0;
};

} // namespace qvrender
