// WAV files that already hold the stream the file modes decode: 48000 Hz, one
// channel, 16-bit integers or 32-bit floats. Such a file is read here rather
// than through ffmpeg, with the very samples ffmpeg would write for it (a
// 16-bit value v becomes v / 32768, a float stays as it is), and without the
// copy of every byte through a pipe that costs more than the decoding.
// Anything else (other rates, more channels, other encodings, a data chunk
// whose size is not plain) is left to ffmpeg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct WavLayout {
    bool floats = false;
    uint64_t dataOffset = 0;
    uint64_t dataBytes = 0;
};

// Walks the RIFF chunks from the start of the file. True, with where the
// samples lie, only for a WAV file of the kind above whose data chunk lies
// whole within the file's `fileBytes`.
bool readPlainWavLayout(std::FILE* file, uint64_t fileBytes, WavLayout& layout);

class PlainWavReader {
public:
    PlainWavReader() = default;
    PlainWavReader(const PlainWavReader&) = delete;
    PlainWavReader& operator=(const PlainWavReader&) = delete;
    ~PlainWavReader() { close(); }

    // False, holding nothing, when the path is not a regular file of the
    // kind above.
    bool open(const std::string& path);
    bool isOpen() const { return m_file != nullptr; }

    // Up to maxSamples samples; fewer only at the end of the data, 0 after it.
    int readSamples(float* out, int maxSamples);
    void close();

private:
    static constexpr int kChunkSamples = 4096;

    std::FILE* m_file = nullptr;
    bool m_floats = false;
    uint64_t m_samplesLeft = 0;
    unsigned char m_bytes[kChunkSamples * 4] = {};
};
