// A stand-in for ffmpeg in the Windows renderer test: reads its standard input to the end and
// writes into its output file (the last argument, after "file:") the byte count it received and
// every argument it was given, one a line, so the test sees the exact argument vector that
// arrived through the Windows command line. An output name containing "fail" makes it fail
// the way ffmpeg does: a message on standard error and exit status 3.
// As a decoder (its output "pipe:1") it writes 2x2 PPM frames: a tenth as many as the bytes it
// read on its standard input when its input is "pipe:0", four for an image2 pattern given with
// -framerate, and fails for any other input, so the frames that arrive tell what it was given.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool Has(int argc, char** argv, const char* a, const char* b)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], a) == 0 && (b == nullptr || std::strcmp(argv[i + 1], b) == 0)) return true;
    return false;
}

int Decode(int argc, char** argv)
{
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    long long frames = 0;
    if (Has(argc, argv, "-i", "pipe:0")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) frames += static_cast<long long>(n);
        frames /= 10;
    } else if (Has(argc, argv, "-f", "image2") && Has(argc, argv, "-framerate", nullptr)) {
        frames = 4;
    } else {
        std::fprintf(stderr, "fake ffmpeg: unexpected input\n");
        return 3;
    }
    const unsigned char rgb[12] = {200, 40, 40, 40, 200, 40, 40, 40, 200, 128, 128, 128};
    for (long long i = 0; i < frames; ++i) {
        std::fputs("P6\n2 2\n255\n", stdout);
        std::fwrite(rgb, 1, sizeof(rgb), stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    if (std::strcmp(argv[argc - 1], "pipe:1") == 0) return Decode(argc, argv);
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
