// The soft seconds and the time decided across minutes, on generated audio.
#include "decoder/minute_decision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "decoder_probe.h"
#include "decoder_seam.h"
#include "wwvgen.h"

namespace {

constexpr int kRate = 8000;
constexpr int64_t kBeforeNoon = 1797249600000LL - 125000;      // 2026-12-14 11:57:55 UTC
constexpr int64_t kBeforeMidnight = 1797292800000LL - 125000;  // 2026-12-14 23:57:55 UTC

// The noise's RMS for an SNR on the scale of docs/sensitivity.md.
float noiseFor(double snrDb, const wwvgen::Config& cfg) {
    const double tickPower = cfg.tickAmplitude * cfg.tickAmplitude / 2.0;
    return static_cast<float>(
        std::sqrt(tickPower / std::pow(10.0, snrDb / 10.0) * (cfg.sampleRate / 2.0) / 100.0));
}

struct Station {
    const char* name;
    frames::LayoutId layout;
    wwvgen::Station station;
};
constexpr Station kStations[] = {
    {"classic WWV", frames::LayoutId::Classic, wwvgen::Station::Wwv},
    {"NIST WWV", frames::LayoutId::Nist, wwvgen::Station::Wwv},
    {"NIST WWVH", frames::LayoutId::Nist, wwvgen::Station::Wwvh},
};

const frames::Layout& layoutOf(frames::LayoutId id) {
    return id == frames::LayoutId::Nist ? frames::kNist : frames::kClassic;
}

wwvgen::Config configOf(const Station& s, int64_t startUtcMs, double minutes) {
    wwvgen::Config cfg = cleanConfig(kRate, 60.0 * minutes, startUtcMs);
    if (s.layout == frames::LayoutId::Nist) {
        cfg.enableNistBroadcast(s.station);
        cfg.voice = false;
    } else {
        cfg.station = s.station;
    }
    cfg.dut1 = -0.3;
    cfg.dst = 1;
    return cfg;
}

struct Heard {
    DecoderProbe probe{static_cast<float>(kRate)};
    wwvgen::Truth truth;
    const MinuteDecision& minutes() const { return DecoderSeam::minutes(probe.decoder); }
};

void hear(const wwvgen::Config& cfg, Heard& heard) {
    heard.probe.push(wwvgen::generate(cfg, &heard.truth));
}

// The truth of the minute whose second 0 began at `sample`, or null.
const wwvgen::FrameTruth* minuteStartingAt(const wwvgen::Truth& truth, int64_t sample) {
    for (const wwvgen::FrameTruth& f : truth.frames) {
        if (std::fabs(f.samplePosition - static_cast<double>(sample)) < 0.05 * kRate) return &f;
    }
    return nullptr;
}

// The slot of a sent symbol in MinuteDecision::Held.
int slotOf(int symbol) { return symbol == frames::kNoPulse ? 3 : symbol; }

TEST(SoftSeconds, RankTheSymbolSentFirstOnCleanAudio) {
    for (const Station& s : kStations) {
        SCOPED_TRACE(s.name);
        Heard heard;
        hear(configOf(s, kBeforeNoon, 3), heard);
        const MinuteDecision& m = heard.minutes();
        int matched = 0;
        for (int i = 0; i < m.secondsHeld(); ++i) {
            for (const wwvgen::SecondTruth& t : heard.truth.seconds) {
                if (std::fabs(double(m.startOfHeld(i)) - t.samplePosition) > 0.02 * kRate) continue;
                const MinuteDecision::Held& held = m.heldAt(i);
                // Before a line through the ticks places the seconds, they
                // are not weighed.
                if (std::all_of(held.of, held.of + 4, [](float v) { return v == 0; })) continue;
                ++matched;
                for (int k = 0; k < 4; ++k) {
                    if (k == slotOf(t.symbol)) continue;
                    EXPECT_LT(held.of[k], held.of[slotOf(t.symbol)])
                        << "second " << t.utcMs / 1000 % 60 << " sent " << t.symbol;
                }
            }
        }
        EXPECT_GE(matched, 170);
    }
}

// Two field bits of every minute sent as no pulse, other ones each minute:
// no minute reads whole on its own.
int lostBits(const frames::Layout& layout, int64_t minuteUtc, int position) {
    const int minute = static_cast<int>(minuteUtc / 60 % 60);
    for (int k : {0, 17}) {
        if (layout.bits[(5 * minute + k) % layout.bitCount].position == position)
            return frames::kNoPulse;
    }
    return -1;
}

TEST(MinuteDecision, ReadsTheTimeNoSingleMinuteReads) {
    const struct {
        const char* name;
        int64_t startUtcMs;
    } carries[] = {{"into the hour", kBeforeNoon}, {"into the day", kBeforeMidnight}};
    for (const Station& s : kStations) {
        for (const auto& c : carries) {
            SCOPED_TRACE(std::string(s.name) + ", carried " + c.name);
            wwvgen::Config cfg = configOf(s, c.startUtcMs, 8);
            const frames::Layout& layout = layoutOf(s.layout);
            cfg.symbolOverride = [&layout](int64_t minuteUtc, int position) {
                return lostBits(layout, minuteUtc, position);
            };
            cfg.noiseRms = noiseFor(16, cfg);
            cfg.fadeDepthDb = 10;
            cfg.fadePeriodSeconds = 10;
            Heard heard;
            hear(cfg, heard);
            EXPECT_TRUE(heard.probe.frames.empty());
            const TimeDecision d = heard.minutes().decide();
            ASSERT_TRUE(d.found);
            const wwvgen::FrameTruth* t = minuteStartingAt(heard.truth, d.startSample);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(d.minuteUtc, t->minuteUtcSeconds);
            EXPECT_EQ(d.layout, &layout);
            EXPECT_EQ(d.dut1Positive, false);
            EXPECT_EQ(d.dut1Tenths, 3);
            EXPECT_EQ(d.dst, 1);
            EXPECT_GE(confidenceOfMargin(d.margin), 2) << "margin " << d.margin;
            // The time's likelihood is that of its frames as encodeFrame sends
            // them, the minutes advancing across the carry.
            const MinuteDecision& m = heard.minutes();
            int first = 0;
            while (first < m.secondsHeld() &&
                   std::fabs(double(m.startOfHeld(first) - d.startSample)) > 0.05 * kRate)
                ++first;
            const int back = (first + 59) / 60;
            const wwvgen::FrameTruth f0 = wwvgen::frameFields(t->minuteUtcSeconds - 60 * back, cfg);
            const frames::FieldValues values = frames::fieldValuesOf(
                f0.minute, f0.hour, f0.dayOfYear, f0.year, false, 3, 1, false);
            EXPECT_NEAR(m.logLikelihoodOf(layout, first - 60 * back, values), d.logLikelihood,
                        1e-3 * std::fabs(d.logLikelihood) + 1e-3);
        }
    }
}

TEST(MinuteDecision, TrustsNoMarginTooSmall) {
    const Station& s = kStations[2];
    {
        SCOPED_TRACE("the hour's units never heard");
        wwvgen::Config cfg = configOf(s, kBeforeNoon, 4);
        cfg.symbolOverride = [](int64_t, int position) {
            return position >= 20 && position <= 23 ? frames::kNoPulse : -1;
        };
        Heard heard;
        hear(cfg, heard);
        const TimeDecision d = heard.minutes().decide();
        EXPECT_LT(d.margin, MinuteDecision::kTrustedMargin);
        EXPECT_EQ(confidenceOfMargin(d.margin), 0);
    }
    {
        SCOPED_TRACE("one minute far down in the noise");
        wwvgen::Config cfg = configOf(s, kBeforeNoon, 1.5);
        cfg.noiseRms = noiseFor(4, cfg);
        Heard heard;
        hear(cfg, heard);
        EXPECT_EQ(confidenceOfMargin(heard.minutes().decide().margin), 0);
    }
    EXPECT_EQ(confidenceOfMargin(NAN), 0);
}

// What the decision says after each minute heard: the times it trusted that
// were wrong, and whether its newest was right and trusted. `dropAt` and
// `dropped`: samples cut from the audio there, as a card restarted loses
// them; the truth's sample indices are the audio's.
struct Judged {
    int wrongTrusted = 0;
    bool rightTrusted = false;
    double margin = 0;
    int minutesHeard = 0;
};

Judged judgeEachMinute(std::vector<float> audio, const wwvgen::Truth& truth, int64_t dropAt = -1,
                       int64_t dropped = 0) {
    Heard heard;
    heard.truth = truth;
    if (dropAt >= 0) audio.erase(audio.begin() + dropAt, audio.begin() + dropAt + dropped);
    const auto inAudio = [&](int64_t sample) {
        return dropAt >= 0 && sample >= dropAt ? sample + dropped : sample;
    };
    Judged judged;
    for (size_t from = 0; from < audio.size(); from += 60 * kRate) {
        const size_t to = std::min(audio.size(), from + 60 * kRate);
        heard.probe.push(std::vector<float>(audio.begin() + from, audio.begin() + to));
        const TimeDecision d = heard.minutes().decide();
        const wwvgen::FrameTruth* t = minuteStartingAt(heard.truth, inAudio(d.startSample));
        const bool right = d.found && t != nullptr && t->minuteUtcSeconds == d.minuteUtc;
        const bool trusted = confidenceOfMargin(d.margin) >= 2;
        judged.wrongTrusted += trusted && !right;
        judged.rightTrusted = trusted && right;
        judged.margin = d.margin;
        judged.minutesHeard = d.minutesHeard;
    }
    return judged;
}

Judged judgeEachMinute(const wwvgen::Config& cfg, int64_t dropAt = -1, int64_t dropped = 0) {
    wwvgen::Truth truth;
    std::vector<float> audio = wwvgen::generate(cfg, &truth);
    return judgeEachMinute(std::move(audio), truth, dropAt, dropped);
}

// Fades 20 dB deep every 13 s take a second in three out of every minute,
// others each minute, and the tracker loses the ticks in each: the seconds'
// phase holds the seconds in place through them.
TEST(MinuteDecision, ReadsTheTimeThroughDeepFades) {
    for (const Station& s : {kStations[1], kStations[2]}) {
        SCOPED_TRACE(s.name);
        wwvgen::Config cfg = configOf(s, kBeforeNoon, 7);
        cfg.noiseRms = noiseFor(20, cfg);
        cfg.fadeDepthDb = 20;
        cfg.fadePeriodSeconds = 13;
        const Judged judged = judgeEachMinute(cfg);
        EXPECT_EQ(judged.wrongTrusted, 0);
        EXPECT_TRUE(judged.rightTrusted) << "margin " << judged.margin;
    }
}

// At 4 dB a second read on its own says too little for ten minutes to earn
// a trusted margin (11 and 0 nats). Read knowing the subcarrier's phase,
// level and noise from the seconds around it, and from the audio's start on
// (the phase locks minutes in), it says some twice as much, for either
// station (21 and 25).
TEST(MinuteDecision, TrustsAWeakSignalsTimeWithinTenMinutes) {
    for (const Station& s : {kStations[1], kStations[2]}) {
        SCOPED_TRACE(s.name);
        wwvgen::Config cfg = configOf(s, kBeforeNoon, 10);
        cfg.noiseRms = noiseFor(4, cfg);
        const Judged judged = judgeEachMinute(cfg);
        EXPECT_EQ(judged.wrongTrusted, 0);
        EXPECT_TRUE(judged.rightTrusted) << "margin " << judged.margin;
    }
}

// The audio loses 2.37 s (a card restarted): the seconds after it are not
// counted on from those before, at the phase held from before or at all.
TEST(MinuteDecision, WeighsAfreshAfterTheAudiosPhaseJumps) {
    wwvgen::Config cfg = configOf(kStations[1], kBeforeNoon, 10);
    cfg.noiseRms = noiseFor(14, cfg);
    const Judged judged = judgeEachMinute(cfg, 210 * kRate, int64_t{2370} * kRate / 1000);
    EXPECT_EQ(judged.wrongTrusted, 0);
    EXPECT_TRUE(judged.rightTrusted) << "margin " << judged.margin;
}

// The radio moves from WWV to WWVH, whose seconds arrive 7 ms later, in the
// middle of a second: the seconds heard from either are weighed where their
// own station's phase puts them, on from each other, and no time is trusted
// that was not sent.
TEST(MinuteDecision, FollowsTheTimeFromOneStationToTheOther) {
    constexpr double kEachMinutes = 6;
    constexpr int64_t kSwitchMs = kBeforeNoon + 60000 * 6 + 500;
    wwvgen::Config wwv = configOf(kStations[1], kBeforeNoon, kEachMinutes);
    wwv.durationSeconds = (kSwitchMs - kBeforeNoon) / 1000.0;
    wwvgen::Config wwvh = configOf(kStations[2], kSwitchMs - 7, kEachMinutes);
    for (wwvgen::Config* cfg : {&wwv, &wwvh}) cfg->noiseRms = noiseFor(8, *cfg);
    wwvh.seed = wwv.seed + 1;
    wwvgen::Truth truth, second;
    std::vector<float> audio = wwvgen::generate(wwv, &truth);
    const std::vector<float> after = wwvgen::generate(wwvh, &second);
    for (wwvgen::FrameTruth f : second.frames) {
        f.samplePosition += static_cast<double>(audio.size());
        truth.frames.push_back(f);
    }
    audio.insert(audio.end(), after.begin(), after.end());
    const Judged judged = judgeEachMinute(std::move(audio), truth);
    EXPECT_EQ(judged.wrongTrusted, 0);
    EXPECT_TRUE(judged.rightTrusted) << "margin " << judged.margin;
    // WWV's minutes are weighed on with WWVH's: both send the same time.
    EXPECT_GT(judged.minutesHeard, kEachMinutes + 3);
}

// DUT1 and daylight saving time change at 00:00 UTC, the leap-second
// warning as a month begins: the decision names the new value from there on,
// and keeps the old one where a field changed anywhere else (which the
// stations never do). Twelve minutes before the change, eight after: held
// over all of them, the old value would win.
TEST(MinuteDecision, HeldFieldsChangeWhereTheStationsChangeThem) {
    constexpr int64_t kMidnight = 1797292800000LL;        // 2026-12-15 00:00 UTC
    constexpr int64_t kMonthBegins = 1811808000000LL;     // 2027-06-01 00:00 UTC
    constexpr int64_t kNoon = 1797249600000LL;            // 2026-12-14 12:00 UTC
    const struct {
        const char* name;
        int64_t changeMs;
        frames::Field field;
        int before, after;  // the field's value as sent
        int decided;        // after the change, as decided
    } cases[] = {
        {"DUT1 at 00:00", kMidnight, frames::Field::Dut1Tenths, 3, 5, 5},
        {"daylight saving time at 00:00", kMidnight, frames::Field::DaylightSaving, 1, 2, 2},
        {"the warning as the month begins", kMonthBegins, frames::Field::LeapWarning, 0, 1, 1},
        {"the warning within the month", kMidnight, frames::Field::LeapWarning, 0, 1, 0},
        {"DUT1 at noon", kNoon, frames::Field::Dut1Tenths, 3, 5, 3},
    };
    const frames::Layout& layout = frames::kNist;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = configOf(kStations[1], c.changeMs - 12 * 60000 - 5000, 20);
        cfg.noiseRms = noiseFor(12, cfg);
        std::map<int, int> sentAfter;  // position: symbol, from the change on
        frames::encodeField(layout, c.field, c.after,
                            [&](int position, int bit) { sentAfter[position] = bit; });
        std::map<int, int> sentBefore;
        frames::encodeField(layout, c.field, c.before,
                            [&](int position, int bit) { sentBefore[position] = bit; });
        const int64_t change = c.changeMs / 1000;
        cfg.symbolOverride = [&](int64_t minuteUtc, int position) {
            const std::map<int, int>& sent = minuteUtc >= change ? sentAfter : sentBefore;
            const auto at = sent.find(position);
            return at == sent.end() ? -1 : at->second;
        };
        Heard heard;
        const std::vector<float> audio = wwvgen::generate(cfg, &heard.truth);
        const size_t beforeChange = static_cast<size_t>((12 * 60 + 5 - 2) * kRate);
        heard.probe.push(std::vector<float>(audio.begin(), audio.begin() + beforeChange));
        const TimeDecision before = heard.minutes().decide();
        heard.probe.push(std::vector<float>(audio.begin() + beforeChange, audio.end()));
        const TimeDecision after = heard.minutes().decide();
        for (const TimeDecision* d : {&before, &after}) {
            const wwvgen::FrameTruth* t = minuteStartingAt(heard.truth, d->startSample);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(d->minuteUtc, t->minuteUtcSeconds);
            EXPECT_GE(confidenceOfMargin(d->margin), 2) << "margin " << d->margin;
        }
        const auto valueOf = [&](const TimeDecision& d) {
            switch (c.field) {
                case frames::Field::Dut1Tenths: return d.dut1Tenths;
                case frames::Field::DaylightSaving: return d.dst;
                default: return d.leapWarning ? 1 : 0;
            }
        };
        EXPECT_EQ(valueOf(before), c.before);
        EXPECT_EQ(valueOf(after), c.decided);
    }
}

}  // namespace
