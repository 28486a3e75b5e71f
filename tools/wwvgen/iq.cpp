// The recording as complex baseband: AM on a carrier, with the radio's
// offset, clock error, noise and a carrier that fades on its own.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "wwvgen.h"

namespace wwvgen {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr int kHighestAudioRate = 48000;

// The audio rate: the highest divisor of the I/Q rate up to 48 kHz, so that
// every audio sample falls on an I/Q sample.
int samplesPerAudioSample(int rate) {
    // At 2000000 Hz the search starts at 42, the smallest factor that brings the audio to 48 kHz
    // or less, and stops at 50, the first that divides evenly: audio at 40000 Hz. The upper bound
    // keeps the audio at 8000 Hz or more; with no divisor in between, the audio runs at the I/Q
    // rate itself.
    for (int up = std::max(1, (rate + kHighestAudioRate - 1) / kHighestAudioRate); up <= rate / 8000;
         ++up) {
        if (rate % up == 0) return up;
    }
    return 1;
}

Config audioConfig(const Config& cfg) {
    Config audio = cfg;
    audio.sampleRate = cfg.sampleRate / samplesPerAudioSample(cfg.sampleRate);
    audio.noiseRms = 0;
    return audio;
}

// The state steps by an odd constant, so it passes through all 64-bit values before repeating, and
// a zero seed works like any other.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

bool validateIq(const Config& cfg, const IqConfig& iq, std::string& error) {
    if (cfg.sampleRate < 8000 || cfg.sampleRate > 10000000) {
        error = "I/Q sample rate must be 8000..10000000 Hz";
        return false;
    }
    // Leaves 3000 Hz for the sidebands on either side: at 8000 Hz the band ends at 4000 Hz, so the
    // offset must stay below 1000 Hz in magnitude.
    if (!std::isfinite(iq.carrierOffsetHz) ||
        std::fabs(iq.carrierOffsetHz) + 3000.0 >= cfg.sampleRate / 2.0) {
        error = "the carrier and its sidebands must lie within the I/Q band";
        return false;
    }
    if (!std::isfinite(iq.carrierAmplitude) || iq.carrierAmplitude <= 0 ||
        !std::isfinite(iq.carrierFadeDepthDb) || iq.carrierFadeDepthDb < 0 ||
        iq.carrierFadeDepthDb > 120 || !std::isfinite(iq.carrierFadePeriodSeconds) ||
        iq.carrierFadePeriodSeconds <= 0) {
        error = "carrier level, fade depth (0..120 dB) and period (> 0 s) must be sound";
        return false;
    }
    // The audio settings are checked at the audio rate that the modulator will use, not at the I/Q
    // rate.
    return validate(audioConfig(cfg), error);
}

// m_audio is built from m_audioCfg, and members are initialised in the order of their declaration,
// so m_audioCfg must stay declared ahead of it.
IqGenerator::IqGenerator(const Config& cfg, const IqConfig& iq)
    : m_audioCfg(audioConfig(cfg)),
      m_iq(iq),
      m_audio(m_audioCfg),
      m_up(samplesPerAudioSample(cfg.sampleRate)),
      m_rng(cfg.seed ^ 0x5DEECE66Dull),
      m_noise(cfg.noiseRms) {
    std::string error;
    if (!validateIq(cfg, iq, error)) return;
    m_total = m_audio.totalSamples() * m_up;
    // The carrier turns in true time, as the radio's clock counts it off.
    const double perSecond = cfg.sampleRate * (1.0 + cfg.clockPpm * 1e-6);
    // The carrier's turn per I/Q sample: 250000 Hz at 1000000 Hz and 0 ppm gives a quarter turn. A
    // negative offset turns it the other way.
    m_step = std::polar(1.0, kTwoPi * iq.carrierOffsetHz / perSecond);
    m_perUp = 1.0 / m_up;
    m_audioBlock.resize(4096);
    nextAudio();  // the line from audio sample 0 ...
    nextAudio();  // ... to 1
}

// Moves the straight line on by one audio sample; past the last one the
// audio holds.
bool IqGenerator::nextAudio() {
    m_a0 = m_a1;
    m_g0 = m_g1;
    // Fetches the next block once the last is used up. At the end render yields 0, m_a1 keeps its
    // value and the line goes flat, while the fade below runs on.
    if (m_audioPos == m_audioEnd) {
        m_audioEnd = m_audio.render(m_audioBlock.data(), m_audioBlock.size());
        m_audioPos = 0;
    }
    ++m_audioIndex;
    if (m_audioEnd > 0) m_a1 = m_audioBlock[m_audioPos++];
    const double t = static_cast<double>(m_audioIndex) /
                     (m_audioCfg.sampleRate * (1.0 + m_audioCfg.clockPpm * 1e-6));
    // Goes from 0 at the start to 1 at half the period and back. With a depth of 20 dB and a
    // period of 20 s, the gain at 10 s is 0.1.
    const double dip = 0.5 * (1.0 - std::cos(kTwoPi * t / m_iq.carrierFadePeriodSeconds));
    m_g1 = std::pow(10.0, -m_iq.carrierFadeDepthDb * dip / 20.0);
    // The first sample has no predecessor, so both ends of the line start out equal.
    if (m_audioIndex == 0) {
        m_a0 = m_a1;
        m_g0 = m_g1;
    }
    return m_audioEnd > 0;
}

// Near enough to Gaussian for a receiver's noise, and cheap at MHz rates: the
// sum of four uniform variates, scaled to unit variance.
double IqGenerator::gaussian() {
    // One draw supplies all four 16-bit variates. Their sum lies in 0..4, so the noise never
    // exceeds 3.47 times its RMS.
    const uint64_t r = splitmix(m_rng);
    const double sum = static_cast<double>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) +
                                           ((r >> 32) & 0xFFFF) + (r >> 48)) /
                       65536.0;
    return (sum - 2.0) * 1.7320508075688772;  // the sum's variance is 4/12
}

size_t IqGenerator::render(float* out, size_t maxFrames) {
    size_t written = 0;
    const double carrier = m_iq.carrierAmplitude;
    while (written < maxFrames && m_next < m_total) {
        if (m_within == m_up) {
            m_within = 0;
            nextAudio();
            // Repeated multiplication lets rounding errors creep into the phasor's length;
            // bringing it back to 1 keeps the carrier's level from drifting.
            m_phasor /= std::abs(m_phasor);
        }
        const double f = m_within++ * m_perUp;
        // Sample m_next lies between audio samples m_audioIndex - 1 and m_audioIndex.
        const double a = m_a0 + (m_a1 - m_a0) * f;
        const double g = m_g0 + (m_g1 - m_g0) * f;
        // The fade g acts on the carrier alone, and the sidebands keep their strength. In a deep
        // fade the sum can turn negative: 0.4 * (0.1 - 0.3) = -0.08, which reverses the carrier's
        // phase as overmodulation does.
        const double amplitude = carrier * (g + a);
        double i = amplitude * m_phasor.real(), q = amplitude * m_phasor.imag();
        // Written out: the library's complex product guards against infinities
        // at a cost that counts at MHz rates.
        m_phasor = {m_phasor.real() * m_step.real() - m_phasor.imag() * m_step.imag(),
                    m_phasor.real() * m_step.imag() + m_phasor.imag() * m_step.real()};
        if (m_noise > 0) {
            i += m_noise * gaussian();
            q += m_noise * gaussian();
        }
        out[2 * written] = static_cast<float>(i);
        out[2 * written + 1] = static_cast<float>(q);
        ++written;
        ++m_next;
    }
    return written;
}

// The audio generator counts in audio samples; each position and length is scaled to I/Q frames.
// With m_up at 50, audio sample 40000 becomes frame 2000000.
Truth IqGenerator::truth() const {
    Truth t = m_audio.truth();
    const double up = m_up;
    for (SecondTruth& s : t.seconds) {
        s.samplePosition *= up;
        for (double& mark : s.stationMarks) mark *= up;
    }
    for (FrameTruth& f : t.frames) f.samplePosition *= up;
    for (CrashTruth& c : t.crashes) {
        c.firstSample *= m_up;
        c.samples *= m_up;
    }
    return t;
}

// Holds the whole recording in memory, unlike writeIqRecording, which works in chunks.
std::vector<float> generateIq(const Config& cfg, const IqConfig& iq, Truth* truth) {
    IqGenerator gen(cfg, iq);
    std::vector<float> frames(2 * static_cast<size_t>(gen.totalFrames()));
    size_t done = 0;
    while (done < frames.size() / 2) {
        const size_t n = gen.render(frames.data() + 2 * done, frames.size() / 2 - done);
        if (n == 0) break;
        done += n;
    }
    if (truth) *truth = gen.truth();
    return frames;
}

namespace {

void putLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A frame takes 4 bytes, two channels of 16 bits. The sizes are 32-bit fields, so the caller must
// have ruled out longer recordings.
std::string stereoWavHeader(int rate, uint64_t frames) {
    const uint32_t dataSize = static_cast<uint32_t>(frames * 4);
    std::string h = "RIFF";
    putLe(h, 36 + dataSize, 4);
    h += "WAVEfmt ";
    putLe(h, 16, 4);
    putLe(h, 1, 2);  // PCM
    putLe(h, 2, 2);  // I, Q
    putLe(h, static_cast<uint32_t>(rate), 4);
    putLe(h, static_cast<uint32_t>(rate) * 4, 4);
    putLe(h, 4, 2);
    putLe(h, 16, 2);
    h += "data";
    putLe(h, dataSize, 4);
    return h;
}

void encodeIq(const float* in, size_t values, IqFormat format, std::string& out) {
    out.resize(format == IqFormat::RawU8 ? values : 2 * values);
    for (size_t i = 0; i < values; ++i) {
        const float v = std::clamp(in[i], -1.0f, 1.0f);
        if (format == IqFormat::RawU8) {
            // Maps -1 to 0 and 0 to 128; +1 would come to 256, hence the cap at 255.
            out[i] = static_cast<char>(std::min(255, static_cast<int>(v * 128.0f + 128.5f)));
        } else {
            // Adding half with the sign of v rounds to nearest, since the cast cuts towards zero:
            // 0.5 becomes 16384.
            const auto bits = static_cast<uint16_t>(
                static_cast<int>(v * 32767.0f + (v < 0 ? -0.5f : 0.5f)));
            out[2 * i] = static_cast<char>(bits & 0xFF);
            out[2 * i + 1] = static_cast<char>(bits >> 8);
        }
    }
}

}  // namespace

bool writeIqRecording(const Config& cfg, const IqConfig& iq, const std::string& path,
                      IqFormat format, const std::string& truthPath, std::string& error) {
    if (!validateIq(cfg, iq, error)) return false;
    IqGenerator gen(cfg, iq);
    const uint64_t frames = static_cast<uint64_t>(gen.totalFrames());
    // The margin of 64 bytes leaves room for the header. At 10 MHz, 40 MB a second, the limit is
    // reached after about 107 s.
    if (format == IqFormat::Wav16 && frames * 4 > 0xFFFFFFFFull - 64) {
        error = "recording too long for a WAV file (4 GiB); use a raw format or a lower rate";
        return false;
    }
    const bool toStdout = path == "-";
    std::unique_ptr<FILE, int (*)(FILE*)> f(toStdout ? stdout : std::fopen(path.c_str(), "wb"),
                                            toStdout ? [](FILE* s) { return std::fflush(s); }
                                                     : &std::fclose);
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (format == IqFormat::Wav16) {
        const std::string header = stereoWavHeader(cfg.sampleRate, frames);
        std::fwrite(header.data(), 1, header.size(), f.get());
    }
    std::vector<float> chunk(2 * 65536);
    std::string bytes;
    bool ok = true;
    for (size_t n; ok && (n = gen.render(chunk.data(), chunk.size() / 2)) > 0;) {
        encodeIq(chunk.data(), 2 * n, format, bytes);
        ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    }
    ok = ok && !std::ferror(f.get());
    // Released so that the result of closing can be checked: buffered data may fail to reach the
    // disk only then. The call stands before `&& ok` so that it runs even after a failed write.
    FILE* raw = f.release();
    ok = (toStdout ? std::fflush(raw) : std::fclose(raw)) == 0 && ok;
    if (!ok) {
        error = "error writing " + path + ": " + std::strerror(errno);
        return false;
    }
    if (truthPath.empty()) return true;
    Config truthCfg = cfg;
    // Takes the I/Q sample rate from cfg, in step with the frame positions that truth() returns.
    return writeTruthJson(truthCfg, gen.truth(), truthPath, error);
}

}  // namespace wwvgen
