// Files: the audio (WAV or raw float) and the ground truth as JSON.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "wwvgen.h"

namespace wwvgen {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// On failure this returns an empty File with the reason in error. On success the deleter closes
// the stream on any early return, while finish takes over the close on the normal path.
File openForWriting(const std::string& path, std::string& error) {
    File f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) error = "cannot write " + path + ": " + std::strerror(errno);
    return f;
}

// Closes explicitly, because a full disk often shows only at fclose.
bool finish(File& f, const std::string& path, std::string& error) {
    // The order matters: if the stream's error flag is set, release() is not reached and f still
    // owns the stream, so its deleter closes it. Otherwise release() hands the pointer to fclose,
    // and the deleter has nothing left to close. The flag stays set after a failed write, which
    // lets callers ignore fwrite results until here.
    const bool ok = !std::ferror(f.get()) && std::fclose(f.release()) == 0;
    if (!ok) error = "error writing " + path + ": " + std::strerror(errno);
    return ok;
}

// Shifting rather than copying memory gives the same bytes on any host: value 0x1234 with bytes =
// 2 appends 34 12. bytes must be at most 4, since a shift of 32 or more is undefined for uint32_t.
void putLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

int bytesPerSample(Format format) { return format == Format::Wav16 ? 2 : 4; }

// Float WAV carries the extended fmt chunk and the fact chunk that readers of
// non-PCM WAV expect; 16-bit PCM keeps the plain 44-byte header.
std::string wavHeader(Format format, int sampleRate, uint64_t samples) {
    const bool pcm = format == Format::Wav16;
    const uint32_t bytes = static_cast<uint32_t>(bytesPerSample(format));
    // This narrows to 32 bits, so the caller must have ruled out larger sizes; writeRecording does
    // so before it opens the file.
    const uint32_t dataSize = static_cast<uint32_t>(samples * bytes);
    const uint32_t fmtSize = pcm ? 16 : 18;
    // The RIFF size counts what follows its own 8 bytes: "WAVE", the fmt chunk, the 12-byte fact
    // chunk for float, the data header and the data. With 1000 samples, PCM gives 4 + 24 + 0 + 8 +
    // 2000 = 2036 and float gives 4 + 26 + 12 + 8 + 4000 = 4050.
    const uint32_t riffSize = 4 + (8 + fmtSize) + (pcm ? 0 : 12) + 8 + dataSize;
    std::string h = "RIFF";
    putLe(h, riffSize, 4);
    h += "WAVEfmt ";
    putLe(h, fmtSize, 4);
    putLe(h, pcm ? 1 : 3, 2);  // PCM or IEEE float
    putLe(h, 1, 2);            // mono
    putLe(h, static_cast<uint32_t>(sampleRate), 4);
    putLe(h, static_cast<uint32_t>(sampleRate) * bytes, 4);
    putLe(h, bytes, 2);
    putLe(h, 8 * bytes, 2);
    if (!pcm) {
        putLe(h, 0, 2);  // no extension
        h += "fact";
        putLe(h, 4, 4);
        putLe(h, static_cast<uint32_t>(samples), 4);
    }
    h += "data";
    putLe(h, dataSize, 4);
    return h;
}

void encode(const float* in, size_t n, Format format, std::string& out) {
    out.clear();
    if (format == Format::Wav16) {
        for (size_t i = 0; i < n; ++i) {
            // fmin and fmax return the other operand when one is NaN, so a hostile NaN becomes 1
            // and infinities clamp to ±1. lround therefore gets a finite value in range.
            const float v = std::fmax(-1.0f, std::fmin(1.0f, in[i]));
            // The scale is symmetric: -1 maps to -32767, so -32768 does not occur. 0.5 gives
            // 16383.5, which lround takes away from zero to 16384.
            const long q = std::lround(v * 32767.0f);
            putLe(out, static_cast<uint32_t>(q) & 0xFFFF, 2);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            uint32_t bits;
            // Copying the bits keeps NaN, infinities and denormals as rendered, which the hostile
            // samples rely on.
            std::memcpy(&bits, &in[i], 4);
            putLe(out, bits, 4);
        }
    }
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so the count is capped at the 255
    // characters buf holds. Longer text is cut, so one call must stay below 256 characters; long
    // objects are built from several calls.
    if (n > 0) out.append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

const char* stationName(int k) { return k == 0 ? "WWV" : "WWVH"; }

// Keys that today's options never need stay out, so that their truth files
// do not change.
bool namesStations(const Config& cfg) {
    return cfg.layout != frames::LayoutId::Classic || cfg.station != Station::Wwv;
}

void appendStations(const Config& cfg, std::string& out) {
    const frames::Layout& layout =
        cfg.layout == frames::LayoutId::Nist ? frames::kNist : frames::kClassic;
    appendf(out, "  \"layout\": \"%s\",\n  \"stations\": [%s],\n", layout.name,
            cfg.station == Station::Both   ? "\"WWV\", \"WWVH\""
            : cfg.station == Station::Wwvh ? "\"WWVH\""
                                           : "\"WWV\"");
    if (cfg.station == Station::Both) {
        appendf(out, "  \"secondStationDelayMs\": %.9g,\n  \"secondStationLevelDb\": %.9g,\n",
                cfg.secondStationDelayMs, cfg.secondStationLevelDb);
    }
    if (cfg.toneSchedule) out += "  \"toneSchedule\": true,\n";
}

// The channel and hostile samples, each only when asked for.
void appendChannel(const Config& cfg, const Truth& truth, std::string& out) {
    // Entries from here on end in a comma, which stays valid JSON because writeTruthJson puts
    // "frames" after them in all cases.
    if (cfg.voice) appendf(out, "  \"voice\": true,\n");
    if (cfg.rayleighDopplerHz > 0)
        appendf(out, "  \"rayleighDopplerHz\": %.9g,\n", cfg.rayleighDopplerHz);
    if (cfg.crashesPerMinute > 0) {
        appendf(out, "  \"crashesPerMinute\": %.9g,\n  \"crashes\": [", cfg.crashesPerMinute);
        for (size_t i = 0; i < truth.crashes.size(); ++i) {
            const CrashTruth& c = truth.crashes[i];
            appendf(out,
                    "%s\n    {\"firstSample\": %" PRId64 ", \"samples\": %" PRId64
                    ", \"peak\": %.6f}",
                    i ? "," : "", c.firstSample, c.samples, c.peak);
        }
        out += "\n  ],\n";
    }
    if (cfg.hostileSamples.empty()) return;
    // Indexed by the numeric value of HostileKind, so the order here must match the enumerators.
    static const char* const kKinds[] = {"NaN", "+Inf", "-Inf", "denormal"};
    out += "  \"hostileSamples\": [";
    for (size_t i = 0; i < cfg.hostileSamples.size(); ++i) {
        const HostileSamples& h = cfg.hostileSamples[i];
        appendf(out, "%s\n    {\"atSeconds\": %.9g, \"durationSeconds\": %.9g, \"kind\": \"%s\"}",
                i ? "," : "", h.atSeconds, h.durationSeconds, kKinds[static_cast<int>(h.kind)]);
    }
    out += "\n  ],\n";
}

void appendMarks(const SecondTruth& s, std::string& out) {
    out += ", \"marks\": {";
    bool first = true;
    for (int k = 0; k < 2; ++k) {
        // The generator sets NaN for a station that is not heard, and JSON has no NaN, so its key
        // is left out. Since WWV may be the one skipped, the comma depends on first and not on k.
        if (std::isnan(s.stationMarks[k])) continue;
        appendf(out, "%s\"%s\": %.6f", first ? "" : ", ", stationName(k), s.stationMarks[k]);
        first = false;
    }
    out += "}";
}

}  // namespace

bool writeRecording(const Config& cfg, const std::string& path, Format format,
                    const std::string& truthPath, std::string& error) {
    // Checked before the file is opened, so a rejected configuration leaves an existing recording
    // untouched.
    if (!validate(cfg, error)) return false;
    Generator gen(cfg);
    const uint64_t samples = static_cast<uint64_t>(gen.totalSamples());
    const bool wav = format != Format::RawF32;
    // The 64 bytes leave room for the headers counted in the RIFF size, at most 50. For 16-bit
    // audio at 48000 Hz the limit falls at about 12.4 hours.
    if (wav && samples * bytesPerSample(format) > 0xFFFFFFFFull - 64) {
        error = "recording too long for a WAV file (4 GiB); use the raw format or a lower rate";
        return false;
    }
    File f = openForWriting(path, error);
    if (!f) return false;
    if (wav) {
        const std::string header = wavHeader(format, cfg.sampleRate, samples);
        std::fwrite(header.data(), 1, header.size(), f.get());
    }
    std::vector<float> chunk(65536);
    std::string bytes;
    // render returns 0 at the end of the recording. The chunk size does not affect the audio,
    // because the generator keeps its own block boundaries.
    for (size_t n; (n = gen.render(chunk.data(), chunk.size())) > 0;) {
        encode(chunk.data(), n, format, bytes);
        if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) break;
    }
    if (!finish(f, path, error)) return false;
    // Speech is fetched while rendering, so a voice failure is known only now. The audio file
    // stays, with silence in place of the voice, but the call fails and no truth is written.
    if (!gen.error().empty()) {
        error = gen.error();
        return false;
    }
    // The generator adds seconds, frames and crashes to the truth as it renders, so it is complete
    // only after the loop above.
    return truthPath.empty() || writeTruthJson(cfg, gen.truth(), truthPath, error);
}

bool writeTruthJson(const Config& cfg, const Truth& truth, const std::string& path,
                    std::string& error) {
    File f = openForWriting(path, error);
    if (!f) return false;
    std::string out;
    appendf(out, "{\n  \"sampleRate\": %d,\n  \"startUtcMs\": %" PRId64 ",\n", cfg.sampleRate,
            cfg.startUtcMs);
    appendf(out, "  \"durationSeconds\": %.9g,\n  \"clockPpm\": %.9g,\n", cfg.durationSeconds,
            cfg.clockPpm);
    appendf(out, "  \"iqOffsetHz\": %.7g,\n  \"noiseRms\": %.7g,\n  \"seed\": %" PRIu64 ",\n",
            cfg.iqOffsetHz, cfg.noiseRms, cfg.seed);
    auto flag = [](bool on) { return on ? "true" : "false"; };
    appendf(out, "  \"minuteTone\": %s,\n  \"skipTicks29And59\": %s,\n", flag(cfg.minuteTone),
            flag(cfg.skipTicks29And59));
    appendf(out, "  \"audioTones\": %s,\n  \"blankAroundTicks\": %s,\n", flag(cfg.audioTones),
            flag(cfg.blankAroundTicks));
    // One decision governs both the station keys here and the marks in the seconds below, so the
    // two appear together.
    const bool stations = namesStations(cfg);
    if (stations) appendStations(cfg, out);
    appendChannel(cfg, truth, out);
    out += "  \"frames\": [";
    // A recording that contains no start of a minute has no frames, and the array is then written
    // empty.
    for (size_t i = 0; i < truth.frames.size(); ++i) {
        const FrameTruth& t = truth.frames[i];
        appendf(out, "%s\n    {\"minuteUtcSeconds\": %" PRId64 ", \"samplePosition\": %.6f, ",
                i ? "," : "", t.minuteUtcSeconds, t.samplePosition);
        appendf(out, "\"minute\": %d, \"hour\": %d, \"dayOfYear\": %d, \"year\": %d, ", t.minute,
                t.hour, t.dayOfYear, t.year);
        // frameFields has already rounded DUT1 to tenths, so one decimal loses nothing.
        appendf(out, "\"dut1\": %.1f, \"dst\": %d, \"leapSecond\": %s", t.dut1, t.dst,
                t.leapSecond ? "true" : "false");
        if (cfg.doubledTicks) appendf(out, ", \"doubledTicks\": %d", t.doubledTicks);
        if (cfg.testSignal) appendf(out, ", \"testSignal\": %s", flag(t.testSignal));
        out += "}";
    }
    out += "\n  ],\n  \"seconds\": [";
    std::fwrite(out.data(), 1, out.size(), f.get());
    // Seconds are written one by one through the reused string, so memory for the text stays
    // small: 31 days make about 2.7 million entries.
    for (size_t i = 0; i < truth.seconds.size(); ++i) {
        const SecondTruth& s = truth.seconds[i];
        out.clear();
        appendf(out, "%s\n    {\"utcMs\": %" PRId64 ", \"samplePosition\": %.6f, \"symbol\": %d",
                i ? "," : "", s.utcMs, s.samplePosition, s.symbol);
        if (stations) appendMarks(s, out);
        out += "}";
        std::fwrite(out.data(), 1, out.size(), f.get());
    }
    out = "\n  ]\n}\n";
    std::fwrite(out.data(), 1, out.size(), f.get());
    return finish(f, path, error);
}

}  // namespace wwvgen
