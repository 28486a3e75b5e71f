// ffmpeg.exe for the Windows tests, where the real ffmpeg is not at hand.
//
// Accepts exactly the arguments tirnwade starts ffmpeg with,
//   ffmpeg -i FILE -f f32le -ar 48000 -ac 1 -loglevel quiet -
// and writes FILE's samples to standard output as raw little-endian 32-bit
// floats. FILE must be a 48 kHz mono WAV (16-bit integer or 32-bit float), so
// nothing has to be resampled. Any other arguments are reported on standard
// error and end it with exit code 2, which makes a wrong command line fail the
// test that caused it. Like ffmpeg with -loglevel quiet, an unreadable file
// ends it silently with exit code 1.
//
// Two extra modes serve the child-process checks:
//   ffmpeg --standin-echo ARG...   writes each ARG followed by a NUL byte
//   ffmpeg --standin-sleep MS      sleeps MS milliseconds, then exits with 7
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWriteFailed = 3;

const char* const kExpected[] = {"-i",  nullptr, "-f",        "f32le", "-ar", "48000",
                                 "-ac", "1",     "-loglevel", "quiet", "-"};
constexpr int kExpectedCount = sizeof kExpected / sizeof kExpected[0];

bool argumentsAreFfmpegs(int argc, char** argv) {
    if (argc != kExpectedCount + 1) return false;
    for (int i = 0; i < kExpectedCount; ++i) {
        if (kExpected[i] != nullptr && std::strcmp(argv[i + 1], kExpected[i]) != 0) return false;
    }
    return true;
}

uint32_t le(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct Wav {
    int format = 0;  // 1 integer PCM, 3 float
    int channels = 0;
    uint32_t rate = 0;
    int bits = 0;
    std::vector<unsigned char> data;
};

bool readWav(const char* path, Wav& wav) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<unsigned char> all;
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        all.insert(all.end(), buffer, buffer + n);
    std::fclose(f);
    if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0 ||
        std::memcmp(all.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    size_t pos = 12;
    bool haveFormat = false;
    while (pos + 8 <= all.size()) {
        const uint32_t size = le(&all[pos + 4], 4);
        const unsigned char* body = &all[pos + 8];
        const size_t available = all.size() - (pos + 8);
        if (std::memcmp(&all[pos], "fmt ", 4) == 0 && size >= 16 && available >= 16) {
            wav.format = static_cast<int>(le(body, 2));
            wav.channels = static_cast<int>(le(body + 2, 2));
            wav.rate = le(body + 4, 4);
            wav.bits = static_cast<int>(le(body + 14, 2));
            haveFormat = true;
        } else if (std::memcmp(&all[pos], "data", 4) == 0) {
            wav.data.assign(body, body + (size < available ? size : available));
            return haveFormat;
        }
        pos += 8 + size + (size & 1);
    }
    return false;
}

bool writeAll(const void* data, size_t bytes) {
    return std::fwrite(data, 1, bytes, stdout) == bytes;
}

int convert(const char* path) {
    Wav wav;
    if (!readWav(path, wav)) return 1;
    const bool pcm16 = wav.format == 1 && wav.bits == 16;
    const bool float32 = wav.format == 3 && wav.bits == 32;
    if (wav.channels != 1 || wav.rate != 48000 || !(pcm16 || float32)) {
        std::fprintf(stderr, "ffmpeg stand-in: %s is not a 48 kHz mono 16-bit or float WAV\n",
                     path);
        return 2;
    }
    if (float32) return writeAll(wav.data.data(), wav.data.size() & ~size_t{3}) ? 0 : kWriteFailed;

    std::vector<float> samples;
    samples.reserve(4800);
    for (size_t i = 0; i + 1 < wav.data.size(); i += 2) {
        samples.push_back(static_cast<int16_t>(le(&wav.data[i], 2)) / 32768.0f);
        if (samples.size() == 4800) {
            if (!writeAll(samples.data(), samples.size() * sizeof(float))) return kWriteFailed;
            samples.clear();
        }
    }
    if (!writeAll(samples.data(), samples.size() * sizeof(float))) return kWriteFailed;
    return std::fflush(stdout) == 0 ? 0 : kWriteFailed;
}

int echo(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) writeAll(argv[i], std::strlen(argv[i]) + 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc >= 2 && std::strcmp(argv[1], "--standin-echo") == 0) return echo(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--standin-sleep") == 0) {
        Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        return 7;
    }
    if (!argumentsAreFfmpegs(argc, argv)) {
        std::fprintf(stderr, "ffmpeg stand-in: unexpected arguments:");
        for (int i = 1; i < argc; ++i) std::fprintf(stderr, " [%s]", argv[i]);
        std::fprintf(stderr, "\n");
        return 2;
    }
    return convert(argv[2]);
}
