#include "fileinput.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kSampleBytes = 4;

// ffmpeg writes little-endian floats; only a big-endian host has to turn them.
void toHostOrder(float* samples, size_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        bits = __builtin_bswap32(bits);
        std::memcpy(&samples[i], &bits, sizeof bits);
    }
#else
    (void)samples;
    (void)count;
#endif
}

}  // namespace

std::vector<std::string> ffmpegArguments(const std::string& path) {
    return {"ffmpeg", "-i", path,        "-f",    "f32le", "-ar", std::to_string(kFileSampleRate),
            "-ac",    "1",  "-loglevel", "quiet", "-"};
}

// A double quote cannot occur in a Windows file name, and on Windows the path
// goes to ffmpeg through a quoted command line that it would break; it is
// refused everywhere so that the program behaves alike on every system.
bool RecordingInput::open(const std::string& path, std::string& error) {
    close();
    if (path.find('"') != std::string::npos) {
        error = "the path holds a double quote";
        return false;
    }
    if (m_wav.open(path)) return true;
    return m_child.start(ffmpegArguments(path), error);
}

// The pipe is read in large pieces: the file modes ask for 512 or 480 samples
// at a time, and as many small reads would cost more than the decoding.
int RecordingInput::readSamples(float* out, int maxSamples) {
    if (maxSamples <= 0) return 0;
    if (m_wav.isOpen()) return m_wav.readSamples(out, maxSamples);
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    const size_t wanted = static_cast<size_t>(maxSamples) * kSampleBytes;
    size_t have = static_cast<size_t>(m_carryBytes);
    std::memcpy(bytes, m_carry, have);
    m_carryBytes = 0;
    while (have < wanted) {
        if (m_bufferPos == m_bufferEnd && !refill()) break;
        const size_t take = std::min(wanted - have, m_bufferEnd - m_bufferPos);
        std::memcpy(bytes + have, m_buffer.data() + m_bufferPos, take);
        have += take;
        m_bufferPos += take;
    }
    const size_t whole = have / kSampleBytes;
    const size_t rest = have % kSampleBytes;
    if (rest > 0 && !m_child.atEnd()) {
        std::memcpy(m_carry, bytes + whole * kSampleBytes, rest);
        m_carryBytes = static_cast<int>(rest);
    }
    toHostOrder(out, whole);
    return static_cast<int>(whole);
}

bool RecordingInput::refill() {
    if (m_buffer.empty()) m_buffer.resize(kReadAheadBytes);
    m_bufferPos = 0;
    m_bufferEnd = m_child.readFull(m_buffer.data(), m_buffer.size(), m_stopRequested);
    return m_bufferEnd > 0;
}

int RecordingInput::close() {
    if (m_wav.isOpen()) {
        m_wav.close();
        return 0;
    }
    m_carryBytes = 0;
    m_bufferPos = m_bufferEnd = 0;
    return m_child.finish();
}
