/*
 * Turns a recording, a raw stream or standard input into float samples, and answers questions
 * about an input before it is opened. RecordingInput reads either from m_wav directly or from an
 * ffmpeg child, whose pipe refill() empties into m_buffer. The header parser and the sample reader
 * both draw on that buffer, so bytes fetched along with the header are still there for the first
 * read. Each open() closes the previous input first.
 */
#include "audio/fileinput.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

// One f32le sample. m_carry has the same size and holds at most three bytes, the start of a split
// sample.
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

std::vector<std::string> ffmpegArguments(const std::string& path, const InputFormat& format) {
    if (format.rawFormat.empty() && !format.iq) return ffmpegArguments(path);
    std::vector<std::string> args{"ffmpeg"};
    if (!format.rawFormat.empty()) {
        // ffmpeg applies options to the next file named, so these describe the input and must
        // stand before -i; the ones added after it shape the output.
        args.insert(args.end(), {"-f", format.rawFormat, "-ar", std::to_string(format.rawRate),
                                 "-ac", std::to_string(format.rawChannels)});
    }
    args.insert(args.end(), {"-i", path});
    if (format.iq) {
        args.insert(args.end(), {"-f", "wav", "-c:a", "pcm_f32le"});
    } else {
        args.insert(args.end(), {"-f", "f32le", "-ar", std::to_string(kFileSampleRate), "-ac", "1"});
    }
    args.insert(args.end(), {"-loglevel", "quiet", "-"});
    return args;
}

bool inputHeardLive(const std::string& path) {
    if (path != "-") return platform::inputIsLive(path);
#ifdef _WIN32
    const DWORD type = GetFileType(GetStdHandle(STD_INPUT_HANDLE));
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
#else
    struct stat info {};
    if (fstat(0, &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode);
#endif
}

namespace {

// The last byte is the highest: 44 AC 00 00 gives 0xAC44, which is 44100. At most four bytes fit
// the result.
uint32_t littleEndian(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The channel count from a WAV file's fmt chunk; -1 when it is no WAV file.
int wavChannels(std::FILE* file) {
    unsigned char head[12];
    if (std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        return -1;
    }
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, file) == 8) {
        const uint32_t size = littleEndian(chunk + 4, 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[4];
            // A WAV file with a broken fmt chunk gives 0 rather than -1, so channelsOfRecording()
            // reports "unknown" without asking ffprobe.
            if (size < 4 || std::fread(fmt, 1, 4, file) != 4) return 0;
            return static_cast<int>(littleEndian(fmt + 2, 2));
        }
        // RIFF pads chunks to an even length without counting the pad byte: a size of 5 means
        // skipping 6.
        if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) return 0;
    }
    return 0;
}

int probedChannels(const std::string& path) {
    platform::ChildProcess probe;
    std::string error;
    if (!probe.start({"ffprobe", "-v", "quiet", "-select_streams", "a:0", "-show_entries",
                      "stream=channels", "-of", "csv=p=0", path},
                     error)) {
        return 0;
    }
    char text[32] = {};
    // One byte less than the array is read, so the text stays zero-terminated for atoi; no output
    // at all gives 0.
    probe.readFull(text, sizeof text - 1);
    probe.finish();
    return std::max(0, std::atoi(text));
}

}  // namespace

int channelsOfRecording(const std::string& path) {
    if (path.find('"') != std::string::npos) return 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openRegularFile(path),
                                                         &std::fclose);
    if (!file) return 0;
    const int channels = wavChannels(file.get());
    return channels >= 0 ? channels : probedChannels(path);
}

// A double quote cannot occur in a Windows file name, and on Windows the path
// goes to ffmpeg through a quoted command line that it would break; it is
// refused everywhere so that the program behaves alike on every system.
bool RecordingInput::open(const std::string& path, std::string& error) {
    // Closed before the path is checked, so a refused path also leaves nothing open.
    close();
    if (path.find('"') != std::string::npos) {
        error = "the path holds a double quote";
        return false;
    }
    if (m_wav.open(path)) return true;
    return m_child.start(ffmpegArguments(path), error);
}

bool RecordingInput::open(const std::string& path, const InputFormat& format,
                          std::string& error) {
    if (format.rawFormat.empty() && !format.iq && path != "-") return open(path, error);
    close();
    m_streamRate = 0;
    m_streamChannels = 0;
    if (path.find('"') != std::string::npos) {
        error = "the path holds a double quote";
        return false;
    }
    // Must be set before start(), as the child gets its standard input then; close() sets it back.
    m_child.shareStandardInput(path == "-");
    if (!m_child.start(ffmpegArguments(path, format), error)) return false;
    if (format.iq) readStreamHeader();
    return true;
}

// Takes exactly the bytes asked for, or returns false with those already taken gone. A null target
// skips them, since a pipe cannot seek.
bool RecordingInput::readBytes(void* out, size_t bytes) {
    auto* to = static_cast<unsigned char*>(out);
    while (bytes > 0) {
        if (m_bufferPos == m_bufferEnd && !refill()) return false;
        const size_t take = std::min(bytes, m_bufferEnd - m_bufferPos);
        if (to) {
            std::memcpy(to, m_buffer.data() + m_bufferPos, take);
            to += take;
        }
        m_bufferPos += take;
        bytes -= take;
    }
    return true;
}

// ffmpeg writes a WAV header to a pipe with the sizes left open; only the
// fmt chunk matters, and the samples follow the data chunk's header.
bool RecordingInput::readStreamHeader() {
    unsigned char head[12];
    if (!readBytes(head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        return false;
    }
    unsigned char chunk[8];
    while (readBytes(chunk, 8)) {
        const uint32_t size = littleEndian(chunk + 4, 4);
        // Stops right at the first sample, ignoring the size. A data chunk ahead of any fmt chunk
        // fails, because the rate is still 0.
        if (std::memcmp(chunk, "data", 4) == 0) return m_streamRate > 0;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            unsigned char fmt[16];
            // The chunk may be longer than the 16 bytes used here: with a size of 18, two more are
            // skipped. The size check above keeps the subtraction from wrapping round.
            if (!readBytes(fmt, 16) || !readBytes(nullptr, size - 16 + (size & 1))) return false;
            m_streamChannels = static_cast<int>(littleEndian(fmt + 2, 2));
            m_streamRate = littleEndian(fmt + 4, 4);
            continue;
        }
        if (!readBytes(nullptr, size + (size & 1))) return false;
    }
    return false;
}

int RecordingInput::readFrames(float* out, int maxFrames) {
    // Without a parsed header the channel count is 0; 1 stands in so that the division below is
    // defined.
    const int channels = std::max(m_streamChannels, 1);
    return readSamples(out, maxFrames * channels) / channels;
}

// The pipe is read in large pieces: the file modes ask for 512 or 480 samples
// at a time, and as many small reads would cost more than the decoding.
int RecordingInput::readSamples(float* out, int maxSamples) {
    if (maxSamples <= 0) return 0;
    if (m_wav.isOpen()) return m_wav.readSamples(out, maxSamples);
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    const size_t wanted = static_cast<size_t>(maxSamples) * kSampleBytes;
    size_t have = static_cast<size_t>(m_carryBytes);
    // Bytes of a sample cut by the previous read go first. They fit, as the target has room for at
    // least one sample of four bytes and the carry holds at most three.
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
    // If a stop request leaves 1026 bytes, 256 samples are returned and 2 bytes wait for the next
    // call. At the end of the stream nothing can complete them, so they are dropped.
    if (rest > 0 && !m_child.atEnd()) {
        std::memcpy(m_carry, bytes + whole * kSampleBytes, rest);
        m_carryBytes = static_cast<int>(rest);
    }
    // Only whole samples are turned; the carried bytes were saved in stream order and are turned
    // once their sample is complete.
    toHostOrder(out, whole);
    return static_cast<int>(whole);
}

// Call only when the buffer is used up, as its contents are overwritten. The memory is allocated
// at the first refill, so a WAV file read directly does not need it.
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
    // Leftover bytes are discarded so that they cannot appear at the start of the next input.
    m_carryBytes = 0;
    m_bufferPos = m_bufferEnd = 0;
    const int status = m_child.finish();
    m_child.shareStandardInput(false);
    return status;
}
