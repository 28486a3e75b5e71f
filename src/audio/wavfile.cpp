/*
 * Decides from the headers whether a WAV file can be read directly, then turns its data bytes into
 * floats. PlainWavReader::open measures the file, has readPlainWavLayout walk the chunks, and
 * keeps the handle only if that succeeds and the seek to the first sample works. From then on the
 * file position and m_samplesLeft move together, so readSamples goes on where the last call
 * stopped and never runs into chunks after the data.
 */
#include "audio/wavfile.h"

#include <algorithm>
#include <cstring>

#include "audio/fileinput.h"
#include "platform/files.h"

namespace {

constexpr uint16_t kPcm = 1;
constexpr uint16_t kIeeeFloat = 3;
constexpr uint16_t kExtensible = 0xFFFE;
// The KSDATAFORMAT_SUBTYPE GUIDs of PCM and IEEE float after their first
// two bytes, which hold the format tag.
constexpr unsigned char kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Neither the size of a stream that was still being written, nor RF64's.
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

// Values are built byte by byte, low byte first, so the result depends neither on the host's byte
// order nor on alignment.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool readExactly(std::FILE* file, unsigned char* out, size_t bytes) {
    return std::fread(out, 1, bytes, file) == bytes;
}

// The format chunk's own tag, or for WAVE_FORMAT_EXTENSIBLE the one its
// subtype GUID names; 0 for anything this reader does not take.
uint16_t effectiveTag(const unsigned char* fmt, uint32_t size) {
    const uint16_t tag = le16(fmt);
    if (tag != kExtensible) return tag;
    // The extension needs 22 bytes after the 18 of the plain header, 40 in all; this check also
    // keeps the reads below within bytes that came from the file.
    if (size < 40 || le16(fmt + 16) < 22) return 0;
    const uint16_t bits = le16(fmt + 14);
    const uint16_t validBits = le16(fmt + 18);
    if (validBits != bits || std::memcmp(fmt + 26, kSubtypeTail, sizeof kSubtypeTail) != 0) return 0;
    return le16(fmt + 24);
}

// Sets floats only when it returns true. The block size must agree with the sample width, since
// readSamples steps through the data by that width alone.
bool isDecoderStream(const unsigned char* fmt, uint32_t size, bool& floats) {
    if (size < 16) return false;
    const uint16_t channels = le16(fmt + 2);
    const uint32_t rate = le32(fmt + 4);
    const uint16_t blockAlign = le16(fmt + 12);
    const uint16_t bits = le16(fmt + 14);
    if (channels != 1 || rate != static_cast<uint32_t>(kFileSampleRate)) return false;
    const uint16_t tag = effectiveTag(fmt, size);
    if (tag == kPcm && bits == 16 && blockAlign == 2) {
        floats = false;
        return true;
    }
    if (tag == kIeeeFloat && bits == 32 && blockAlign == 4) {
        floats = true;
        return true;
    }
    return false;
}

}  // namespace

bool readPlainWavLayout(std::FILE* file, uint64_t fileBytes, WavLayout& layout) {
    unsigned char riff[12];
    if (!readExactly(file, riff, sizeof riff)) return false;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;
    uint64_t at = sizeof riff;
    bool haveFormat = false;
    while (at + 8 <= fileBytes) {
        unsigned char head[8];
        if (!readExactly(file, head, sizeof head)) return false;
        at += sizeof head;
        const uint32_t size = le32(head + 4);
        if (std::memcmp(head, "data", 4) == 0) {
            // The format must come before the data, as the walk ends here. The sum is taken in 64
            // bits, so a large size cannot wrap round and pass the check.
            if (!haveFormat || size == 0 || size == kUnknownSize || at + size > fileBytes) return false;
            layout.dataOffset = at;
            layout.dataBytes = size;
            return true;
        }
        if (std::memcmp(head, "fmt ", 4) == 0) {
            // A second format chunk would leave which one holds in doubt.
            if (haveFormat) return false;
            unsigned char fmt[40] = {};
            // A longer chunk is read only up to the 40 bytes used, a shorter one leaves zeros
            // behind it; the seek below skips the rest.
            const uint32_t kept = std::min<uint32_t>(size, sizeof fmt);
            if (!readExactly(file, fmt, kept)) return false;
            if (!isDecoderStream(fmt, size, layout.floats)) return false;
            haveFormat = true;
        }
        // Chunks are padded to an even length.
        at += static_cast<uint64_t>(size) + (size & 1u);
        // With the padding, a 5-byte chunk whose body starts at 20 puts the next header at 26. The
        // bound is tested first because fseek may succeed beyond the end of a file.
        if (at > fileBytes || std::fseek(file, static_cast<long>(at), SEEK_SET) != 0) return false;
    }
    return false;
}

bool PlainWavReader::open(const std::string& path) {
    close();
    std::FILE* file = platform::openRegularFile(path);
    if (file == nullptr) return false;
    WavLayout layout;
    bool plain = false;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long bytes = std::ftell(file);
        plain = bytes > 0 && std::fseek(file, 0, SEEK_SET) == 0 &&
                readPlainWavLayout(file, static_cast<uint64_t>(bytes), layout) &&
                std::fseek(file, static_cast<long>(layout.dataOffset), SEEK_SET) == 0;
    }
    if (!plain) {
        std::fclose(file);
        return false;
    }
    m_file = file;
    m_floats = layout.floats;
    // Whole samples only: 7 bytes of 16-bit data give 3, and the odd byte is never read.
    m_samplesLeft = layout.dataBytes / (m_floats ? 4 : 2);
    return true;
}

int PlainWavReader::readSamples(float* out, int maxSamples) {
    int done = 0;
    const size_t width = m_floats ? 4 : 2;
    while (m_file != nullptr && done < maxSamples && m_samplesLeft > 0) {
        // The smallest of the room left in out, the size of m_bytes and the data left.
        const size_t wanted = static_cast<size_t>(
            std::min<uint64_t>({static_cast<uint64_t>(maxSamples - done), kChunkSamples, m_samplesLeft}));
        const size_t got = std::fread(m_bytes, width, wanted, m_file);
        for (size_t i = 0; i < got; ++i) {
            const unsigned char* p = m_bytes + i * width;
            if (m_floats) {
                const uint32_t bits = le32(p);
                // The bit pattern is copied, not converted, so the float arrives unchanged.
                std::memcpy(&out[done + i], &bits, sizeof bits);
            } else {
                // The cast to int16_t restores the sign: bytes 00 80 give 0x8000, then -32768,
                // then -1.0.
                out[done + i] = static_cast<int16_t>(le16(p)) * (1.0f / 32768.0f);
            }
        }
        done += static_cast<int>(got);
        m_samplesLeft -= got;
        if (got < wanted) m_samplesLeft = 0;  // the file was cut short under us
    }
    return done;
}

void PlainWavReader::close() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
    m_samplesLeft = 0;
}
