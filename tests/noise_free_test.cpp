// Audio without any noise, as a generator writes it: in 32-bit floats, or in
// 16-bit samples whose rounding repeats with the tones' periods, so that every
// 10 ms block of a resting subcarrier can hold the very same phasor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>

#include "decoder_probe.h"
#include "decoder/second_classifier.h"

namespace {

// One second of subcarrier phasors, the pulse on up to `pulseMs` and resting
// 10 dB down after it: the same phasor in every block, as noise-free audio
// gives them. Binary fractions, so that the sums hold them exactly and no
// rounding leaves the blocks a scatter.
int classifySecond(SecondClassifier& classifier, int pulseMs) {
    const std::complex<float> pulse{0.5f, -0.25f};
    const std::complex<float> rest = pulse * 0.3125f;
    frames::Symbol symbol = frames::kUnreadable;
    classifier.restart();
    for (int position = 0; position <= 95; ++position) {
        const bool on = position < pulseMs / 10;
        if (classifier.onBlock(on ? pulse : rest, position, symbol)) return symbol;
    }
    return -1;
}

TEST(SecondClassifier, BlocksWithoutScatterReadAsSent) {
    const struct {
        int pulseMs;
        int symbol;
    } cases[] = {
        {200, frames::kZero},
        {500, frames::kOne},
        {800, frames::kMarker},
        {0, frames::kNoPulse},
    };
    for (const auto& c : cases) {
        SecondClassifier classifier(80);
        classifySecond(classifier, 200);  // a second before, for its rest
        EXPECT_EQ(classifySecond(classifier, c.pulseMs), c.symbol) << c.pulseMs << " ms";
    }
}

// As a 16-bit WAV file holds the audio and the file modes read it back.
void roundToSixteenBits(std::vector<float>& audio) {
    for (float& v : audio) {
        v = static_cast<float>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
    }
}

enum class Sounds { CodeOnly, Broadcast };

struct QuietCase {
    const char* name;
    int rate;
    bool sixteenBits;
    frames::LayoutId layout;
    Sounds sounds;
    wwvgen::Station station;
};

// Whole minutes 12:00 to 12:03 from 11:59:56 on: the decoder's warm-up and
// lock take the seconds before the first.
wwvgen::Config quietConfig(const QuietCase& c) {
    wwvgen::Config cfg = cleanConfig(c.rate, 250.0, 1797249596000LL);
    cfg.station = c.station;
    cfg.layout = c.layout;
    if (c.sounds == Sounds::Broadcast && c.layout == frames::LayoutId::Nist) {
        cfg.enableNistBroadcast(c.station);
    } else if (c.sounds == Sounds::Broadcast) {
        cfg.enableRealBroadcast();
    }
    return cfg;
}

TEST(NoiseFree, EveryMinuteDecodes) {
    using frames::LayoutId;
    using wwvgen::Station;
    const QuietCase cases[] = {
        {"16 kHz 16-bit NIST broadcast, WWV", 16000, true, LayoutId::Nist, Sounds::Broadcast, Station::Wwv},
        {"16 kHz 16-bit NIST broadcast, WWVH", 16000, true, LayoutId::Nist, Sounds::Broadcast, Station::Wwvh},
        {"16 kHz 16-bit classic code only, WWV", 16000, true, LayoutId::Classic, Sounds::CodeOnly, Station::Wwv},
        {"16 kHz 16-bit NIST code only, WWVH", 16000, true, LayoutId::Nist, Sounds::CodeOnly, Station::Wwvh},
        {"48 kHz 16-bit classic broadcast, WWVH", 48000, true, LayoutId::Classic, Sounds::Broadcast, Station::Wwvh},
        {"48 kHz 16-bit NIST broadcast, WWV", 48000, true, LayoutId::Nist, Sounds::Broadcast, Station::Wwv},
        {"48 kHz float NIST code only, WWV", 48000, false, LayoutId::Nist, Sounds::CodeOnly, Station::Wwv},
        {"8 kHz float classic broadcast, WWVH", 8000, false, LayoutId::Classic, Sounds::Broadcast, Station::Wwvh},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        const wwvgen::Config cfg = quietConfig(c);
        wwvgen::Truth truth;
        std::vector<float> audio = wwvgen::generate(cfg, &truth);
        if (c.sixteenBits) roundToSixteenBits(audio);
        std::map<long long, int> decoded;  // minute -> frames reporting it
        int stray = 0;
        DecoderProbe probe(static_cast<float>(c.rate));
        probe.decoder.m_onFrame = [&](const WwvTime& t) {
            const long long minute = minuteUnixSeconds(t.minute, t.hour, t.dayOfYear, t.year);
            const bool sent =
                std::any_of(truth.frames.begin(), truth.frames.end(),
                            [&](const wwvgen::FrameTruth& f) { return f.minuteUtcSeconds == minute; });
            stray += !sent;
            ++decoded[minute];
        };
        probe.push(audio);
        for (const wwvgen::FrameTruth& f : truth.frames) {
            const bool whole = f.samplePosition + 60.0 * c.rate <= static_cast<double>(audio.size());
            if (!whole) continue;
            EXPECT_GT(decoded[f.minuteUtcSeconds], 0) << "minute " << f.minute;
        }
        EXPECT_EQ(stray, 0);
    }
}

}  // namespace
