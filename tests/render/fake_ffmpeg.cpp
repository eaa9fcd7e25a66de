// A stand-in for ffmpeg in the Windows renderer test: reads its standard input to the end and
// writes into its output file (the last argument, after "file:") the byte count it received and
// every argument it was given, one a line, so the test sees the exact argument vector that
// arrived through the Windows command line. An output name containing "fail" makes it fail
// the way ffmpeg does: a message on standard error and exit status 3.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    std::string output = argv[argc - 1];
    if (output.rfind("file:", 0) == 0) output = output.substr(5);
    long long received = 0;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) received += static_cast<long long>(n);
    if (output.find("fail") != std::string::npos) {
        std::fprintf(stderr, "fake ffmpeg: told to fail\n");
        return 3;
    }
    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "fake ffmpeg: cannot open %s\n", output.c_str());
        return 1;
    }
    std::fprintf(out, "%lld\n", received);
    for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    return 0;
}
