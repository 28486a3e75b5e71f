// The broadcast as it is on the air: the NIST layout from WWV and from WWVH,
// decoded minute for minute from generated recordings whose truth is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "broadcast_in_noise.h"
#include "decoder_probe.h"

namespace {

// Every frame the decoder reports, checked against the minute the generator
// sent and against the UTC the audio has reached.
struct Outcome {
    int expectedStation = 0;
    int frames = 0;
    int minutes = 0;  // distinct minutes decoded
    std::string faults;
};

// `lateBy`: how far behind the true UTC the running UTC may be, beyond the
// block in which a tick is stamped.
Outcome decodeAgainstTruth(const wwvgen::Config& cfg, int expectedStation, double lateBy = 0.0) {
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    std::map<int64_t, wwvgen::FrameTruth> sent;
    for (const wwvgen::FrameTruth& f : truth.frames) sent[f.minuteUtcSeconds] = f;

    DecoderProbe probe(static_cast<float>(cfg.sampleRate));
    Outcome out;
    out.expectedStation = expectedStation;
    std::map<int64_t, bool> seen;
    probe.decoder.m_onFrame = [&](const WwvTime& t) {
        ++out.frames;
        const int64_t minute = minuteUnixSeconds(t.minute, t.hour, t.dayOfYear, t.year);
        const auto it = sent.find(minute);
        if (it == sent.end()) {
            out.faults += "minute not sent: " + std::to_string(minute) + "\n";
            return;
        }
        const wwvgen::FrameTruth& f = it->second;
        if (t.station != out.expectedStation) out.faults += "read from the other station\n";
        if (std::fabs(t.dut1 - f.dut1) > 1e-9 || t.dst != f.dst || t.leapSecond != f.leapSecond) {
            out.faults += "fields of " + std::to_string(minute) + " misread\n";
        }
        const double audioSeconds = static_cast<double>(probe.decoder.samplesProcessed()) /
                                    cfg.sampleRate / (1.0 + cfg.clockPpm * 1e-6);
        const double trueUtc = static_cast<double>(cfg.startUtcMs) / 1000.0 + audioSeconds;
        const double decoded =
            std::chrono::duration<double>(probe.decoder.currentUtcPoint().time_since_epoch())
                .count();
        // A tick is stamped at the end of its block, up to 10 ms late, and the
        // time since the frame runs at the sound card's rate.
        const double sinceFrame = decoded - static_cast<double>(minute);
        const double allowed = 0.011 + std::fabs(cfg.clockPpm) * 1e-6 * sinceFrame;
        if (decoded - trueUtc > allowed || trueUtc - decoded > allowed + lateBy) {
            out.faults += "running UTC " + std::to_string(decoded - trueUtc) + " s off\n";
        }
        if (!seen[minute]) ++out.minutes;
        seen[minute] = true;
    };
    probe.push(audio);
    return out;
}

int64_t utcMs(int year, int dayOfYear, int hour, int minute, int second) {
    return (minuteUnixSeconds(minute, hour, dayOfYear, year - 2000) + second) * 1000;
}

struct BroadcastCase {
    const char* name;
    wwvgen::Station station;
    int64_t startMs;
    double dut1;
    int dst;
    bool leap;
    int rate;
    double ppm;
};

wwvgen::Config broadcast(const BroadcastCase& c) {
    wwvgen::Config cfg = cleanConfig(c.rate, 250.0, c.startMs);
    cfg.enableNistBroadcast(c.station);
    cfg.noiseRms = 0.03f;
    cfg.dut1 = c.dut1;
    cfg.dst = c.dst;
    cfg.leapSecondWarning = c.leap;
    cfg.clockPpm = c.ppm;
    return cfg;
}

void expectMinuteForMinute(const BroadcastCase& c) {
    SCOPED_TRACE(c.name);
    const Outcome out = decodeAgainstTruth(broadcast(c), c.station == wwvgen::Station::Wwvh ? 1 : 0);
    // Minutes 58, 59, 00 and 01 are sent whole; the first hole may come
    // while the decoder still locks to the ticks.
    EXPECT_GE(out.minutes, 3);
    EXPECT_EQ(out.faults, "");
}

TEST(NistBroadcast, WwvDecodesMinuteForMinute) {
    const BroadcastCase cases[] = {
        {"across midnight", wwvgen::Station::Wwv, utcMs(2026, 348, 23, 57, 56), -0.3, 3, false, 8000, 0},
        {"across New Year", wwvgen::Station::Wwv, utcMs(2026, 365, 23, 57, 56), 0.7, 1, true, 8000, 0},
        {"on 29 February", wwvgen::Station::Wwv, utcMs(2028, 60, 11, 57, 56), 0.0, 2, false, 44100, 0},
        {"on day 366", wwvgen::Station::Wwv, utcMs(2028, 366, 6, 57, 56), -0.7, 0, true, 22050, 0},
        {"sound card 100 ppm fast", wwvgen::Station::Wwv, utcMs(2026, 100, 4, 57, 56), 0.2, 0, false, 8000, 100},
        {"sound card 100 ppm slow", wwvgen::Station::Wwv, utcMs(2026, 200, 4, 57, 56), -0.1, 3, false, 8000, -100},
    };
    for (const BroadcastCase& c : cases) expectMinuteForMinute(c);
}

TEST(NistBroadcast, WwvhDecodesMinuteForMinute) {
    const BroadcastCase cases[] = {
        {"across New Year", wwvgen::Station::Wwvh, utcMs(2026, 365, 23, 57, 56), 0.7, 1, true, 8000, 0},
        {"on day 366", wwvgen::Station::Wwvh, utcMs(2028, 366, 6, 57, 56), -0.7, 0, true, 22050, 0},
        {"sound card 100 ppm slow", wwvgen::Station::Wwvh, utcMs(2026, 200, 4, 57, 56), -0.1, 3, false, 8000, -100},
    };
    for (const BroadcastCase& c : cases) expectMinuteForMinute(c);
}

// Quick HF fades: 20 dB deep every 10 s, so that every second's level has
// moved by up to 6 dB since the rest before it, at 30 dB SNR (tick power
// over the noise in 100 Hz). The fades' bottoms fall on seconds 0, 10, ...
// 50 of every minute, 10 dB SNR there. Most minutes still decode, and every
// frame reported is one that was sent, read at the right place.
TEST(NistBroadcast, QuickFadesStillDecodeMostMinutes) {
    for (const wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        const int expected = station == wwvgen::Station::Wwvh ? 1 : 0;
        SCOPED_TRACE(expected);
        wwvgen::Config cfg = cleanConfig(8000, 365.0, utcMs(2026, 348, 11, 59, 55));
        cfg.enableNistBroadcast(station);
        cfg.voice = false;
        cfg.fadeDepthDb = 20;
        cfg.fadePeriodSeconds = 10;
        // rms = sqrt((A^2/2) / 10^(30/10) * (rate/2) / 100), A = 0.5
        cfg.noiseRms = static_cast<float>(std::sqrt(0.125 / 1000.0 * 4000.0 / 100.0));
        // The ticks as the signal climbs out of a fade are found a few blocks
        // late; their tracker holds the second that late for a while.
        const Outcome out = decodeAgainstTruth(cfg, expected, 0.040);
        EXPECT_GE(out.minutes, 5);  // of the 6 whole minutes 12:00..12:05
        EXPECT_EQ(out.faults, "");
    }
}

// Both stations at once, WWVH's seconds arriving a few milliseconds after
// WWV's: the decoder locks to one, the stronger once it has heard both for
// some seconds, and reads every second by that station's ticks alone.
TEST(NistBroadcast, BothStationsHeardLockToOne) {
    const struct {
        const char* name;
        double delayMs, levelDb;
        int station;  // the one expected to be locked
    } cases[] = {
        {"WWVH 8 ms later, 3 dB weaker", 8.0, -3.0, 0},
        {"WWVH 25 ms later, 6 dB stronger", 25.0, 6.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = cleanConfig(8000, 250.0, utcMs(2026, 348, 11, 57, 56));
        cfg.enableNistBroadcast(wwvgen::Station::Both);
        cfg.voice = false;
        cfg.secondStationDelayMs = c.delayMs;
        cfg.secondStationLevelDb = c.levelDb;
        cfg.noiseRms = 0.03f;
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);
        DecoderProbe probe(8000.0f);
        probe.push(audio);
        int own = 0, other = 0;
        for (double t : probe.ticks) {
            if (t < 12 * 8000) continue;  // the choice is made in the first seconds
            for (const wwvgen::SecondTruth& s : truth.seconds) {
                const bool mine = onEpoch(t, s.stationMarks[c.station], 8000);
                own += mine;
                other += !mine && onEpoch(t, s.stationMarks[1 - c.station], 8000);
            }
        }
        EXPECT_EQ(other, 0);
        EXPECT_GT(own, 200);
        ASSERT_FALSE(probe.frames.empty());
        EXPECT_EQ(probe.frames.back().station, c.station);
        EXPECT_EQ(probe.decoder.station().name, c.station == 0 ? std::string("WWV") : "WWVH");
    }
}

// Audio cut out of a recording (lost in a file's making, or upstream of a
// sound card) jumps the ticks' phase. While the tracker of the station heard
// finds it again, the other station's tracker catches the same ticks through
// its own frequency, far weaker but sooner: the station heard stays named.
TEST(NistBroadcast, AJumpOfTheTicksPhaseKeepsTheStation) {
    for (const wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        const int expected = station == wwvgen::Station::Wwv ? 0 : 1;
        SCOPED_TRACE(expected == 0 ? "WWV" : "WWVH");
        wwvgen::Config cfg = cleanConfig(48000, 240.0);
        cfg.enableRealBroadcast();
        cfg.station = station;
        cfg.noiseRms = 0.05f;
        std::vector<float> audio = wwvgen::generate(cfg);
        const auto cutFrom = audio.begin() + static_cast<std::ptrdiff_t>(150.3 * 48000);
        audio.erase(cutFrom, cutFrom + static_cast<std::ptrdiff_t>(2.716 * 48000));
        DecoderProbe probe(48000.0f);
        int otherBlocks = 0;
        for (size_t i = 0; i < audio.size(); i += 480) {
            probe.decoder.pushSamples(audio.data() + i, static_cast<int>(std::min<size_t>(480, audio.size() - i)));
            // The choice is made in the first seconds.
            if (i < 20 * 48000) continue;
            otherBlocks += probe.decoder.station().name != std::string(expected == 0 ? "WWV" : "WWVH");
        }
        EXPECT_EQ(otherBlocks, 0);
        ASSERT_GE(probe.frames.size(), 3u);
        for (const WwvTime& f : probe.frames) EXPECT_EQ(f.station, expected);
    }
}

// Every tick the decoder reported that lies on no sent tick, one line each;
// `sent` counts those that do. A tick is sent at every second but 29 and 59,
// outside the drop-outs.
std::string ticksWhereNoneWasSent(const DecoderProbe& probe, const wwvgen::Truth& truth,
                                  const wwvgen::Config& cfg, int& sent) {
    const int rate = cfg.sampleRate;
    const auto inDropout = [&](double seconds) {
        for (const wwvgen::Span& d : cfg.dropouts) {
            if (seconds >= d.startSeconds && seconds <= d.startSeconds + d.durationSeconds) return true;
        }
        return false;
    };
    std::string faults;
    sent = 0;
    for (const double t : probe.ticks) {
        const double seconds = probe.secondsOf(t);
        const size_t i = static_cast<size_t>(std::lround(seconds));
        if (i >= truth.seconds.size()) return faults + "a tick after the audio\n";
        const int64_t second = ((truth.seconds[i].utcMs / 1000) % 60 + 60) % 60;
        const bool wasSent = second != 29 && second != 59 && !inDropout(seconds);
        // The minute tone, before the ticks have given a line, is known
        // to its 10 ms block.
        const double withinMs = second == 0 ? 10.0 : 0.1;
        if (wasSent && onEpoch(t, truth.seconds[i].samplePosition, rate, withinMs)) {
            ++sent;
            continue;
        }
        char line[96];
        std::snprintf(line, sizeof line, "a tick at %.4f s (second %lld)\n", seconds,
                      static_cast<long long>(second));
        faults += line;
    }
    return faults;
}

// The tick callback is what sets the clock (tick-sync) and what a time
// daemon is sent, so it must come only from a tick that was sent. Seconds 29
// and 59 carry none, and the tones' cut-offs in the protected zone, or a
// drop-out's start, can pass for one in the tracker's 10 ms blocks; where
// the samples show nothing above the noise, nothing is reported.
TEST(NistBroadcast, TicksAreReportedOnlyWhereOneWasSent) {
    for (const int rate : {8000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        wwvgen::Config cfg = cleanConfig(rate, 75.0, utcMs(2026, 348, 11, 59, 54));
        cfg.enableRealBroadcast();
        cfg.noiseRms = 0.01f;
        cfg.dropouts.push_back({46.0, 10.0});
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);
        DecoderProbe probe(static_cast<float>(rate));
        probe.push(audio, 1024);

        int sent = 0;
        EXPECT_EQ(ticksWhereNoneWasSent(probe, truth, cfg, sent), "");
        EXPECT_GT(sent, 50);
    }
}

// A sound the tracker takes for a tick, far off the ticks' line, where no
// tick was sent: reported, it would set a clock or feed a time daemon that
// far off. At seconds 29 and 59 nothing comes before the 500/600 Hz tone's
// hard onset 30 ms in, and its splatter can reach the tick's band strongly
// enough: here a whole tick's burst 29.6 ms in. Anywhere, a crash where a
// tick was lost (at 16 dB, noise): here the tick fades out and a burst
// comes 21.6 ms in. Once the ticks have given a line (from 20 s in) they are
// known for no tick. A jump of the audio's phase is told from them by the
// next tick.
TEST(NistBroadcast, ASoundFarOffTheTicksLineIsNotReported) {
    for (const int rate : {8000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        wwvgen::Config cfg = cleanConfig(rate, 125.0, utcMs(2026, 348, 11, 59, 0));
        cfg.enableRealBroadcast();
        cfg.noiseRms = 0.01f;
        for (const double second : {45.0, 105.0}) cfg.dropouts.push_back({second - 0.003, 0.012});
        wwvgen::Truth truth;
        std::vector<float> audio = wwvgen::generate(cfg, &truth);
        const auto burst = [&](double at) {
            const size_t from = static_cast<size_t>(at * rate);
            for (size_t k = 0; k < static_cast<size_t>(5e-3 * rate) && from + k < audio.size(); ++k) {
                audio[from + k] += cfg.tickAmplitude *
                                   static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * k / rate));
            }
        };
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            const int64_t second = (s.utcMs / 1000) % 60;
            if (second == 29 || second == 59) burst(s.samplePosition / rate + 29.6e-3);
        }
        for (const wwvgen::Span& d : cfg.dropouts) burst(d.startSeconds + 0.003 + 21.6e-3);
        DecoderProbe probe(static_cast<float>(rate));
        probe.push(audio, 1024);

        int sent = 0;
        EXPECT_EQ(ticksWhereNoneWasSent(probe, truth, cfg, sent), "");
        EXPECT_GT(sent, 100);
    }
}

// At 20 dB a tick's own envelope now and then points to the wrong carrier
// cycle. Once the line is locked, no tick it reports may take that cycle: a
// whole millisecond at WWV, 0.83 ms at WWVH. The seconds the fit is never
// given (0, 29 and 59) are the ones that slipped.
TEST(NistBroadcast, NoReportedTickSlipsACarrierCycleAtTwentyDecibels) {
    for (const wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        SCOPED_TRACE(station == wwvgen::Station::Wwv ? "WWV" : "WWVH");
        const int rate = 48000;
        wwvgen::Config cfg;
        cfg.sampleRate = rate;
        cfg.durationSeconds = 600.0;
        cfg.enableNistBroadcast(station);
        cfg.voice = false;
        cfg.clockPpm = 25.0;
        // 20 dB: the tick's power (amplitude 0.5) over the noise's in 100 Hz.
        cfg.noiseRms = static_cast<float>(std::sqrt(0.125 / 100.0 * (rate / 2.0) / 100.0));
        cfg.seed = 31;
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);
        DecoderProbe probe(static_cast<float>(rate));
        probe.push(audio);

        const int k = station == wwvgen::Station::Wwvh ? 1 : 0;
        int onSecond = 0, slipped = 0;
        for (const double t : probe.ticks) {
            if (t < 60.0 * rate) continue;  // the fit's first minute
            const size_t i = static_cast<size_t>(std::lround(probe.secondsOf(t)));
            if (i >= truth.seconds.size()) continue;
            const double offMs = (t - truth.seconds[i].stationMarks[k]) / rate * 1e3;
            if (std::fabs(offMs) > 2.0) continue;  // not a tick of this second
            ++onSecond;
            if (std::fabs(offMs) > 0.25) ++slipped;
        }
        EXPECT_GT(onSecond, 450);
        EXPECT_EQ(slipped, 0);
    }
}

}  // namespace

namespace {

// White noise for a tick SNR of `snrDb` at `rate` (docs/sensitivity.md).
float noiseFor(double snrDb, int rate) {
    return static_cast<float>(std::sqrt(0.125 / std::pow(10.0, snrDb / 10.0) * (rate / 2.0) / 100.0));
}

// A capture that starts inside the minute tone, at the ticks' frequency: the
// warm-up fills the tick profile with the tone, the tracker takes a tick a
// block early (heard across the edge of its block, refused in the next as
// far from the profile's peak), and the time-out, estimated while the peak
// was still in the tone, comes to 100 blocks. The flywheel then placed every
// second a block before its true tick, where none was ever taken again, and
// no tick came out for good. Within 15 s of the start every tick is reported.
TEST(NistBroadcast, AStartInsideTheMinuteToneFindsTheTicksWithinFifteenSeconds) {
    const struct {
        wwvgen::Station station;
        int rate;
        double snrDb;
        uint64_t seed;
        int startMs;  // into 12:01:00
    } cases[] = {
        {wwvgen::Station::Wwv, 48000, 30.0, 1, 36},
        {wwvgen::Station::Wwvh, 44100, 20.0, 1, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        wwvgen::Config cfg = cleanConfig(c.rate, 45.0, utcMs(2026, 348, 12, 1, 0) + c.startMs);
        cfg.enableNistBroadcast(c.station);
        cfg.noiseRms = noiseFor(c.snrDb, c.rate);
        cfg.seed = c.seed;
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);
        DecoderProbe probe(static_cast<float>(c.rate));
        probe.push(audio);

        const int k = c.station == wwvgen::Station::Wwvh ? 1 : 0;
        int sent = 0, heard = 0;
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            const int64_t second = ((s.utcMs / 1000) % 60 + 60) % 60;
            const double mark = s.stationMarks[k];
            if (mark < 15.0 * c.rate || second == 29 || second == 59) continue;
            if (mark + 0.05 * c.rate > static_cast<double>(audio.size())) continue;
            ++sent;
            bool found = false;
            for (const double t : probe.ticks) found |= onEpoch(t, mark, c.rate);
            heard += found;
        }
        EXPECT_GT(sent, 25);
        EXPECT_EQ(heard, sent);
    }
}

}  // namespace

namespace {

// Where each tick and folded tick reached the slots, and whether it lay on
// the locked phase (a folded one: told its carrier cycle surely).
struct PhaseTicks {
    std::vector<std::pair<double, bool>> heard;
    std::vector<std::pair<double, bool>> folded;
};

PhaseTicks phaseTicksOf(const std::vector<float>& audio, float rate) {
    PhaseTicks out;
    WwvDecoder decoder(rate, recordingOptions());
    decoder.m_onTick = [&](double t) { out.heard.emplace_back(t, decoder.tickOnLockedPhase(t)); };
    decoder.m_onFoldedTick = [&](const FoldedEpoch& fold, double t) {
        out.folded.emplace_back(t, fold.sure());
    };
    for (size_t i = 0; i < audio.size(); i += 512) {
        decoder.pushSamples(audio.data() + i, static_cast<int>(std::min<size_t>(512, audio.size() - i)));
    }
    return out;
}

double msFromNearestTick(double epoch, const wwvgen::Truth& truth, double rate) {
    double best = 1e9;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        best = std::min(best, std::fabs(epoch - s.samplePosition) / rate * 1e3);
    }
    return best;
}

}  // namespace

// Tick-sync takes the instant it sets the clock from a tick on the locked
// phase only, or from the fold. Before the line through the ticks locks,
// the tracker hears ticks hundreds of milliseconds off the ones sent (the
// subcarrier's edges, noise peaks) at 10 dB and less; none of them may lie
// on the phase. On a strong signal the phase locks within some 13 seconds.
TEST(NistBroadcast, OnlyTicksThatWereSentLieOnTheLockedPhase) {
    const struct {
        double snrDb;
        double ppm;
        double firstWithinSeconds;  // of audio, to the first tick on the phase
    } cases[] = {{40.0, 0.0, 13.0}, {12.0, 25.0, 40.0}, {10.0, 0.0, 40.0}, {6.0, 0.0, 75.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.snrDb << " dB, card " << c.ppm << " ppm");
        const int rate = 8000;
        wwvgen::Config cfg = broadcast(wwvgen::Station::Wwv, rate, c.snrDb, 180.0, 3);
        cfg.clockPpm = c.ppm;
        wwvgen::Truth truth;
        const PhaseTicks ticks = phaseTicksOf(wwvgen::generate(cfg, &truth), rate);
        double first = 1e9, worstHeard = 0, worstFolded = 0;
        int onPhase = 0;
        for (const auto& [t, on] : ticks.heard) {
            if (!on) continue;
            ++onPhase;
            first = std::min(first, t / rate);
            worstHeard = std::max(worstHeard, msFromNearestTick(t, truth, rate));
        }
        for (const auto& [t, sure] : ticks.folded) {
            if (!sure) continue;
            ++onPhase;
            first = std::min(first, t / rate);
            worstFolded = std::max(worstFolded, msFromNearestTick(t, truth, rate));
        }
        EXPECT_LT(worstHeard, 2.0) << "a heard tick on the phase";
        EXPECT_LT(worstFolded, 0.1) << "a folded tick told surely";
        EXPECT_LE(first, c.firstWithinSeconds);
        EXPECT_GT(onPhase, 20);
    }
}

namespace {

// The distance, in ms, from `epoch` to the nearest second the station sent,
// the audio's first `lead` samples being before the broadcast.
double msFromNearestSecond(double epoch, const wwvgen::Truth& truth, double lead, double rate) {
    double best = 1e300;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        best = std::min(best, std::fabs(epoch - (s.samplePosition + lead)));
    }
    return best / rate * 1e3;
}

}  // namespace

// A quiet start (a card's first buffers of silence, a receiver coming on)
// and then WWV alone at 7 dB: WWVH's tracker locked on what followed, the
// decoder followed it, and the trusted decided time took its seconds, 0.18
// to 0.44 s off the ones sent. Only WWV's seconds' phase ever locked. The
// station whose phase is locked is followed, and its seconds are the time's.
TEST(NistBroadcast, AQuietStartKeepsTheStationHeard) {
    const struct {
        int64_t minuteUtc;  // the broadcast begins 6 s before it
        int silentSamples;
    } cases[] = {{1797750360, 122856}, {1797765900, 2000000}, {1797868020, 2000000}};
    constexpr int kRate = 48000;
    constexpr float kCardScale = 0.08f;  // the level a card plays without clipping
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minuteUtc << ", " << c.silentSamples << " silent");
        wwvgen::Config cfg;
        cfg.sampleRate = kRate;
        cfg.enableNistBroadcast(wwvgen::Station::Wwv);
        cfg.startUtcMs = (c.minuteUtc - 6) * 1000;
        cfg.durationSeconds = 336;
        cfg.seed = 13;
        cfg.noiseRms = kCardScale * noiseRms(7.0, kRate);
        for (float* level : {&cfg.tickAmplitude, &cfg.subcarrierAmplitude,
                             &cfg.subcarrierLowAmplitude, &cfg.audioToneAmplitude,
                             &cfg.voiceAmplitude}) {
            *level *= kCardScale;
        }
        wwvgen::Truth truth;
        std::vector<float> audio(static_cast<size_t>(c.silentSamples), 0.0f);
        const std::vector<float> broadcast = wwvgen::generate(cfg, &truth);
        audio.insert(audio.end(), broadcast.begin(), broadcast.end());
        DecoderProbe probe(static_cast<float>(kRate));
        probe.push(audio, 512);

        EXPECT_EQ(probe.decoder.stationIndex(), 0);
        EXPECT_TRUE(probe.decoder.secondsPhase(0).locked());
        const double lead = c.silentSamples;
        EXPECT_LT(msFromNearestSecond(probe.decoder.secondStartSample(), truth, lead, kRate), 20.0);
        const TimeDecision d = probe.decoder.decideAcrossMinutes();
        ASSERT_GE(confidenceOfMargin(d.margin), 2) << "the time trusted within 330 s";
        const double secondZero =
            static_cast<double>(d.startSample) - WwvDecoder::kStampLagSeconds * kRate;
        EXPECT_LT(msFromNearestSecond(secondZero, truth, lead, kRate), 20.0);
    }
}
