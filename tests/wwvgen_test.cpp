// The signal generator: frame layout, waveform timing, impairments, files and
// the command line, and that the decoder reads what it makes.
#include "wwvgen.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "decoder/wwvdecoder.h"

namespace {

// Renders short synthetic recordings with known settings and checks them three ways: against
// amplitudes measured in the samples, against the truth record made in the same run, and against
// the project's decoder. A typical test builds a Config with quietConfig(), passes it to
// wwvgen::generate() and takes second positions from Truth. It then probes windows cut by at()
// with toneAmplitude() or allZero(). The file and command line tests compare written bytes with
// the library's own output instead. The tests share these helpers but no mutable state, so they
// can run in any order.
constexpr int64_t kNoon = 1797249600000;  // 2026-12-14 12:00:00 UTC
constexpr double kPi = 3.141592653589793;

// A failed parse is recorded as a test failure but does not stop the caller, which goes on with
// whatever ms then holds: 0 unless the parser wrote to it.
int64_t utc(const char* text) {
    int64_t ms = 0;
    EXPECT_TRUE(wwvgen::parseUtc(text, ms)) << text;
    return ms;
}

// Amplitude of a tone at freq over samples [begin, end).
double toneAmplitude(const std::vector<float>& x, int64_t begin, int64_t end, double freq,
                     int rate) {
    // Correlates the window with one complex exponential. A real tone puts half its amplitude at
    // +freq and half at -freq, hence the factor 2 in the result. Another tone cancels when the
    // window holds whole cycles of the tones' sum and difference frequencies: 5 ms at 8000 Hz is
    // 40 samples, 5 cycles of 1000 Hz and 6 of 1200 Hz, so neither leaks into the other. The range
    // must not be empty and must lie within x.
    std::complex<double> sum = 0;
    for (int64_t n = begin; n < end; ++n) {
        sum += static_cast<double>(x[n]) * std::polar(1.0, -2 * kPi * freq * n / rate);
    }
    return 2.0 * std::abs(sum) / static_cast<double>(end - begin);
}

// Samples [start + fromMs, start + toMs) of the second starting at sample start.
int64_t at(double start, double ms, double samplesPerSecond) {
    // The first sample at or after the instant, so windows that share an edge neither overlap nor
    // leave a gap. With start 8000 at 8000 samples per second, 30 ms gives 8240. The 1e-7 absorbs
    // rounding error: a computed 8240.00000001 would otherwise become 8241. start is in samples
    // and ms may be negative.
    return static_cast<int64_t>(std::ceil(start + ms / 1000.0 * samplesPerSecond - 1e-7));
}

bool allZero(const std::vector<float>& x, int64_t begin, int64_t end) {
    // Only begin is clamped, because a window reaching 10 ms back from a second at sample 0 starts
    // below zero; end must already be within x. An empty window counts as silent. The comparison
    // is exact, so the faintest noise or a NaN makes the result false.
    for (int64_t n = std::max<int64_t>(begin, 0); n < end; ++n) {
        if (x[n] != 0.0f) return false;
    }
    return true;
}

// Sets the rate, the length and the start; everything else keeps Config's defaults. Many tests
// below check for exact zeros, so a default that added noise or another sound would break them.
wwvgen::Config quietConfig(int rate, double seconds, int64_t startUtcMs = kNoon) {
    wwvgen::Config cfg;
    cfg.sampleRate = rate;
    cfg.durationSeconds = seconds;
    cfg.startUtcMs = startUtcMs;
    return cfg;
}

std::string tempPath(const std::string& name) {
    // The process id keeps test processes running at the same time from sharing files. Within one
    // process the same name gives the same path, which the tests use to look again for a file they
    // asked for earlier.
    return ::testing::TempDir() + "wwvgen_test_" + std::to_string(getpid()) + "_" + name;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so the checks for an empty result
    // accept both a missing file and an empty one. Binary mode keeps the bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t le(const std::string& s, size_t pos, int bytes) {
    uint32_t v = 0;
    // Builds a little-endian number from its highest byte down: the bytes 40 1F give 0x1F, then
    // 0x1F40 = 8000. Without the cast to unsigned char, a byte of 0x80 or more could be
    // sign-extended and set all the higher bits. bytes can be at most 4.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- the minute frame

TEST(WwvgenFrame, SymbolsFollowTheLayout) {
    struct Case {
        const char* minute;
        double dut1;
        int dst;
        bool leap;
        const char* symbols;  // positions 0..59, in groups of ten
        int expectMinute, expectHour, expectDay, expectYear;
    };
    // Numbers are sent high bit first, tens before units. In the first row positions 1-3 are 011
    // for 3 and positions 5-8 are 0100 for 4, minute 34. Position 38 is 1 when DUT1 is zero or
    // positive, and 40-43 hold its tenths, 0011 for 3. Positions 55-56 hold dst, 10 for 2, and 57
    // the leap second warning. Symbol 2 marks position 0 and each position ending in 9.
    const Case cases[] = {
        {"2026-12-14T12:34:00Z", -0.3, 2, true,
         "2011001002 0001000102 0011001002 1000000002 0011000102 0110010102", 34, 12, 348, 26},
        {"2024-12-31T23:59:00Z", 0.7, 1, false,  // day 366 of a leap year
         "2101010012 0010000112 0011001102 0110000012 0111000102 0100001002", 59, 23, 366, 24},
        {"2029-01-01T00:00:00Z", 0.0, 3, false,  // zero DUT1 is sent as positive
         "2000000002 0000000002 0000000002 0001000012 0000000102 1001011002", 0, 0, 1, 29},
    };
    for (const Case& c : cases) {
        wwvgen::Config cfg;
        cfg.dut1 = c.dut1;
        cfg.dst = c.dst;
        cfg.leapSecondWarning = c.leap;
        const int64_t minute = utc(c.minute) / 1000;
        // The extra 17 seconds check that any second inside the minute yields that minute's frame.
        const std::array<int, 60> symbols = wwvgen::minuteSymbols(minute + 17, cfg);
        std::string got;
        for (int p = 0; p < 60; ++p)
            got += (p > 0 && p % 10 == 0 ? " " : "") + std::to_string(symbols[p]);
        EXPECT_EQ(got, c.symbols) << c.minute;

        // The same minute as plain fields, which end up in the truth. Checking them separately
        // from the symbols tells a wrong date calculation apart from a wrong bit layout. The year
        // has two digits, and the day counts from 1, so 31 December 2024 is day 366.
        const wwvgen::FrameTruth f = wwvgen::frameFields(minute, cfg);
        EXPECT_EQ(f.minuteUtcSeconds, minute);
        EXPECT_EQ(f.minute, c.expectMinute);
        EXPECT_EQ(f.hour, c.expectHour);
        EXPECT_EQ(f.dayOfYear, c.expectDay);
        EXPECT_EQ(f.year, c.expectYear);
        EXPECT_DOUBLE_EQ(f.dut1, c.dut1);
    }
}

TEST(WwvgenFrame, ParseUtc) {
    // The expected values count from kNoon: 34 * 60000 + 56789 ms after noon is 12:34:56.789. A
    // fraction is read as a decimal, so .7 means 700 ms and not 7, and the closing Z may be left
    // out.
    const std::pair<const char*, int64_t> good[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-14T12:00:00Z", kNoon},
        {"2026-12-14T12:34:56.789Z", kNoon + 34 * 60000 + 56789},
        {"2026-12-14T12:34:56.7", kNoon + 34 * 60000 + 56700},
        {"2024-02-29T23:59:59", 1709251199000},
    };
    for (const auto& g : good) {
        // Starting from -1 shows that the parser really writes its result, since the first row's
        // correct answer is 0.
        int64_t ms = -1;
        EXPECT_TRUE(wwvgen::parseUtc(g.first, ms)) << g.first;
        EXPECT_EQ(ms, g.second) << g.first;
    }
    // Each string breaks the format in its own way: no time, a space for the T, month 13, 29
    // February in a common year, hour 24, minute 60, a point without digits, text after the Z, a
    // two-digit year.
    for (const char* bad :
         {"", "2026-12-14", "2026-12-14 12:00:00", "2026-13-01T00:00:00", "2025-02-29T00:00:00",
          "2026-12-14T24:00:00", "2026-12-14T12:60:00", "2026-12-14T12:00:00.Z",
          "2026-12-14T12:00:00Zx", "26-12-14T12:00:00"}) {
        int64_t ms = 0;
        EXPECT_FALSE(wwvgen::parseUtc(bad, ms)) << bad;
    }
}

// ---------------------------------------------------------------- the waveform

// Each symbol's 100 Hz pulse runs from 30 ms to its width; the rest of the
// second rests at the low level. 10 ms windows hold one whole 100 Hz cycle.
TEST(WwvgenWaveform, PulseWidthPerSymbol) {
    // At 8000 Hz a 10 ms window is 80 samples, exactly one cycle of 100 Hz, so each window reads
    // its level without error from a partial cycle.
    const int rate = 8000;
    for (int symbol : {0, 1, 2, 3}) {
        wwvgen::Config cfg = quietConfig(rate, 2.0);
        // Without the tick, the first window of the second holds just the low-level subcarrier and
        // can be held to the same tight tolerance as the others.
        cfg.tickAmplitude = 0;
        // Replaces the time code with one constant symbol, so that every second of the recording
        // has the pulse under test.
        cfg.symbolOverride = [symbol](int64_t, int) { return symbol; };
        wwvgen::Truth truth;
        const std::vector<float> x = wwvgen::generate(cfg, &truth);
        ASSERT_EQ(truth.seconds.size(), 2u);
        EXPECT_EQ(truth.seconds[1].symbol, symbol);

        // The width is counted from the start of the second, not from the start of the pulse:
        // symbol 0 ends at 200 ms and so fills windows 3 to 19, or 170 ms. Symbol 3 has no pulse,
        // and a width of 0 makes the test below false for every window.
        const int widthMs = symbol == 3 ? 0 : (symbol == 0 ? 200 : symbol == 1 ? 500 : 800);
        for (int k = 0; k < 100; ++k) {
            const bool pulse = k * 10 >= 30 && k * 10 < widthMs;
            const double expected = pulse ? cfg.subcarrierAmplitude : cfg.subcarrierLowAmplitude;
            // The windows cover second 1, which starts at sample rate because the audio begins on
            // a whole second.
            const int64_t begin = rate + k * rate / 100;
            EXPECT_NEAR(toneAmplitude(x, begin, begin + rate / 100, 100, rate), expected, 1e-4)
                << "symbol " << symbol << " window " << k;
        }
    }
}

// The truth's boundaries sit where p(S) = (S - start) * rate * (1 + ppm), and the
// 5 ms tick fills exactly [p, p + 5 ms) there, for aligned and mid-second starts.
TEST(WwvgenWaveform, TicksSitAtTheTruthsSecondBoundaries) {
    struct Case {
        int rate;
        double ppm;
        const char* start;
    };
    // An exact clock with an aligned start, then fast and slow clocks with starts inside a second.
    // The third case crosses the top of an hour and the last one starts 1 ms after a boundary, so
    // its first boundary is 999 ms into the audio.
    const Case cases[] = {{48000, 0, "2026-12-14T12:00:00Z"},
                          {44100, 150, "2026-12-14T12:34:56.789Z"},
                          {22050, -300, "2026-12-14T12:59:58.5Z"},
                          {8000, 2000, "2026-12-14T12:00:00.001Z"}};
    for (const Case& c : cases) {
        wwvgen::Config cfg = quietConfig(c.rate, 5.5, utc(c.start));
        cfg.clockPpm = c.ppm;
        // With the subcarrier off, anything nonzero belongs to a tick, and the surroundings can be
        // checked for exact silence.
        cfg.subcarrierAmplitude = cfg.subcarrierLowAmplitude = 0;
        wwvgen::Truth truth;
        const std::vector<float> x = wwvgen::generate(cfg, &truth);
        // Samples produced per true second. A clock 150 ppm fast at 44100 Hz gives 44106.615, so
        // the length and every position stretch by the same factor.
        const double sps = c.rate * (1 + c.ppm * 1e-6);
        ASSERT_EQ(static_cast<int64_t>(x.size()), std::llround(5.5 * sps)) << c.start;

        // Rounds up to the first whole second at or after the start: 12:34:56.789 gives :57, while
        // an aligned start keeps its own second.
        const int64_t firstSecond = (cfg.startUtcMs + 999) / 1000;
        // The last boundary lies strictly before the end, hence the -1. A start at 12:00:00.001
        // ends at 05.501 and holds seconds 1 to 5, which makes five; the aligned start holds 0 to
        // 5, because its end at 05.500 comes after second 5.
        const size_t boundaries =
            static_cast<size_t>((cfg.startUtcMs + 5500 - 1) / 1000 - firstSecond + 1);
        ASSERT_EQ(truth.seconds.size(), boundaries) << c.start;
        for (size_t i = 0; i < truth.seconds.size(); ++i) {
            const wwvgen::SecondTruth& s = truth.seconds[i];
            ASSERT_EQ(s.utcMs, (firstSecond + static_cast<int64_t>(i)) * 1000) << c.start;
            // Computed afresh from the time for each second instead of adding up steps, so the
            // test would notice a generator whose positions drift.
            const double p = static_cast<double>(s.utcMs - cfg.startUtcMs) / 1000.0 * sps;
            ASSERT_NEAR(s.samplePosition, p, 1e-6) << c.start;

            // toneAmplitude() takes the samples to be c.rate apart, so a tone recorded by a fast
            // clock appears lower: at 150 ppm, 1000 Hz reads as 999.85 Hz. The window from 0.5 to
            // 4.5 ms holds four cycles and stays clear of both edges.
            EXPECT_NEAR(
                toneAmplitude(x, at(p, 0.5, sps), at(p, 4.5, sps), 1000 * c.rate / sps, c.rate),
                cfg.tickAmplitude, 0.03)
                << c.start << " second " << i;
            EXPECT_TRUE(allZero(x, at(p, -10, sps), at(p, 0, sps))) << c.start << " " << i;
            // The last tick may come less than 10 ms before the end of the audio, so the window is
            // cut to the recording.
            EXPECT_TRUE(allZero(x, at(p, 5, sps), std::min<int64_t>(at(p, 10, sps), x.size())))
                << c.start << " " << i;
            // Shows that the tick reaches both ends of its 5 ms. The exact first sample is not
            // used, since a sine can start at 0; at 8000 Hz these two probes fall at about 0.125
            // and 4.875 ms of an aligned tick.
            EXPECT_NE(x[at(p, 0.1, sps)], 0.0f) << c.start << " " << i;
            EXPECT_NE(x[at(p, 4.9, sps) - 1], 0.0f) << c.start << " " << i;
        }
    }
}

// Starting inside a second gives the same samples as starting earlier and
// dropping the head: the audio begins inside that second's waveform.
TEST(WwvgenWaveform, MidSecondStartContinuesTheWaveform) {
    const int rate = 8000;
    wwvgen::Config early = quietConfig(rate, 5.0, utc("2026-12-14T12:34:56Z"));
    early.enableRealBroadcast();
    early.dut1 = 0.4;
    wwvgen::Config late = early;
    late.startUtcMs += 789;
    late.durationSeconds -= 0.789;
    wwvgen::Truth truth;
    const std::vector<float> a = wwvgen::generate(early);
    const std::vector<float> b = wwvgen::generate(late, &truth);
    // 789 ms at 8000 Hz is exactly 6312 samples. The offset has to be a whole number of samples,
    // or the two recordings would sample the waveform at different instants and could not be
    // compared one to one.
    const int64_t skip = 789 * rate / 1000;
    ASSERT_EQ(b.size() + skip, a.size());
    for (size_t n = 0; n < b.size(); ++n) ASSERT_NEAR(b[n], a[n + skip], 1e-6) << n;

    // Only a minute that starts within the audio gets a frame. From 12:34:56.789 that is 12:35,
    // 3.211 s in, and the first whole second comes after 0.211 s.
    ASSERT_EQ(truth.frames.size(), 1u);
    EXPECT_EQ(truth.frames[0].minute, 35);
    EXPECT_DOUBLE_EQ(truth.frames[0].samplePosition, 3.211 * rate);
    EXPECT_DOUBLE_EQ(truth.seconds[0].samplePosition, 0.211 * rate);
    EXPECT_EQ(truth.seconds[0].utcMs, utc("2026-12-14T12:34:57Z"));
}

TEST(WwvgenWaveform, RealBroadcastFeatures) {
    const int rate = 8000;
    // Starts two seconds before 12:59 and runs two seconds past 13:00, so that an ordinary minute
    // tone, an hour tone and the missing ticks at 29 and 59 all fall into one recording.
    wwvgen::Config cfg = quietConfig(rate, 64.0, utc("2026-12-14T12:58:58Z"));
    cfg.enableRealBroadcast();
    wwvgen::Truth truth;
    const std::vector<float> x = wwvgen::generate(cfg, &truth);
    // Finds a second by its time, not by index. A time outside the recording adds a failure and
    // returns 0, and the test goes on with meaningless amplitudes, so read that first failure
    // before the ones after it.
    auto secondAt = [&](const char* when) {
        const int64_t ms = utc(when);
        for (const auto& s : truth.seconds) {
            if (s.utcMs == ms) return s.samplePosition;
        }
        ADD_FAILURE() << when << " not in the truth";
        return 0.0;
    };
    auto amp = [&](double p, double fromMs, double toMs, double freq) {
        return toneAmplitude(x, at(p, fromMs, rate), at(p, toMs, rate), freq, rate);
    };
    const double a = cfg.tickAmplitude;

    // Minute tones: 800 ms of 1000 Hz, of 1500 Hz on the hour.
    const double minute59 = secondAt("2026-12-14T12:59:00Z");
    const double hour13 = secondAt("2026-12-14T13:00:00Z");
    // The window stays 10 ms inside the 800 ms tone and holds 780 whole cycles of 1000 Hz, or 1170
    // of 1500 Hz, so the other frequency measures close to 0.
    EXPECT_NEAR(amp(minute59, 10, 790, 1000), a, 1e-3);
    EXPECT_NEAR(amp(minute59, 810, 990, 1000), 0, 1e-3);
    EXPECT_NEAR(amp(hour13, 10, 790, 1500), a, 1e-3);
    EXPECT_NEAR(amp(hour13, 10, 790, 1000), 0, 1e-3);

    // No tick at 29 and 59; the tick is back at 30 and 0.
    EXPECT_NEAR(amp(secondAt("2026-12-14T12:59:29Z"), 0, 5, 1000), 0, 1e-3);
    EXPECT_NEAR(amp(secondAt("2026-12-14T12:59:59Z"), 0, 5, 1000), 0, 1e-3);
    EXPECT_NEAR(amp(secondAt("2026-12-14T12:59:30Z"), 0, 5, 1000), a, 0.03);

    // 500 Hz in even minutes, 600 Hz in odd ones.
    const double even = secondAt("2026-12-14T12:58:59Z");
    const double odd = secondAt("2026-12-14T12:59:45Z");
    EXPECT_NEAR(amp(even, 100, 900, 500), cfg.audioToneAmplitude, 1e-3);
    EXPECT_NEAR(amp(even, 100, 900, 600), 0, 1e-3);
    EXPECT_NEAR(amp(odd, 100, 900, 600), cfg.audioToneAmplitude, 1e-3);
    EXPECT_NEAR(amp(odd, 100, 900, 500), 0, 1e-3);

    // Silence from 10 ms before to 30 ms after every second, but for the tick
    // (or the minute tone, checked above).
    for (const auto& s : truth.seconds) {
        const double p = s.samplePosition;
        if (s.utcMs % 60000 == 0) continue;
        // Reads from the audio whether this second has a tick. If it has, the silence is checked
        // from 5 ms on, and if not, as at 29 and 59, from the second itself.
        const bool tick = !allZero(x, at(p, 0, rate), at(p, 5, rate));
        EXPECT_TRUE(allZero(x, at(p, -10, rate), at(p, 0, rate))) << s.utcMs;
        EXPECT_TRUE(allZero(x, at(p, tick ? 5 : 0, rate), at(p, 30, rate))) << s.utcMs;
        // The sound must come back at 30 ms exactly. Eight samples are looked at, because a single
        // one could be a zero crossing.
        EXPECT_FALSE(allZero(x, at(p, 30, rate), at(p, 31, rate))) << s.utcMs;
    }
}

// DUT1 doubles the tick of seconds 1..n (+) or 9..8+n (-): a second 5 ms
// tick 100 ms after the first, at the tick's frequency and level, and
// nothing at that frequency elsewhere in the second. The ticks may mark
// another DUT1 than the time code; 0.9 s doubles all eight seconds.
TEST(WwvgenWaveform, DoubledTicksMarkDut1) {
    // NAN for ticksDut1 lets the ticks follow dut1. Minus 0.3 doubles seconds 9 to 8 + 3 = 11. In
    // the third row the time code says +0.5 while the ticks say -0.5, which doubles 9 to 13. The
    // last row's range from 0 to -1 is empty, so no second may be doubled.
    const struct {
        wwvgen::Station station;
        double dut1, ticksDut1;
        int first, last, truth;
    } cases[] = {
        {wwvgen::Station::Wwv, 0.3, NAN, 1, 3, 3},
        {wwvgen::Station::Wwvh, -0.3, NAN, 9, 11, -3},
        {wwvgen::Station::Wwv, 0.5, -0.5, 9, 13, -5},
        {wwvgen::Station::Wwv, 0.9, NAN, 1, 8, 8},
        {wwvgen::Station::Wwv, 0.0, NAN, 0, -1, 0},
    };
    const int rate = 8000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dut1);
        wwvgen::Config cfg = quietConfig(rate, 20, kNoon);
        cfg.station = c.station;
        // With no subcarrier the gaps before and after the second tick must be exactly zero.
        cfg.subcarrierAmplitude = cfg.subcarrierLowAmplitude = 0;
        cfg.dut1 = c.dut1;
        cfg.doubledTicks = true;
        cfg.doubledTicksDut1 = c.ticksDut1;
        wwvgen::Truth truth;
        const std::vector<float> x = wwvgen::generate(cfg, &truth);
        const double hz = c.station == wwvgen::Station::Wwvh ? 1200 : 1000;
        for (int second = 0; second < 20; ++second) {
            // The recording starts at second 0 of a minute, so the index in the truth is also the
            // position in the minute.
            const double p = truth.seconds[second].samplePosition;
            const bool doubled = second >= c.first && second <= c.last;
            EXPECT_NEAR(toneAmplitude(x, at(p, 100, rate), at(p, 105, rate), hz, rate),
                        doubled ? cfg.tickAmplitude : 0.0, 1e-3) << second;
            EXPECT_TRUE(allZero(x, at(p, 5, rate), at(p, 100, rate))) << second;
            EXPECT_TRUE(allZero(x, at(p, 105, rate), at(p, 1000, rate))) << second;
        }
        // The truth keeps the two values apart: doubledTicks is what the ticks mark, in signed
        // tenths and at most 8 here, and dut1 is what the time code carries, so 0.9 goes with 8.
        EXPECT_EQ(truth.frames[0].doubledTicks, c.truth);
        EXPECT_DOUBLE_EQ(truth.frames[0].dut1, c.dut1);
    }
}

// The test signal sounds in seconds 1..44 of WWV's minute 8 and WWVH's 48
// only, over the ticks and the time code, in place of the audio tone and
// out of the zone around the tick; everything else is as without it.
TEST(WwvgenWaveform, TestSignalInItsMinuteOnly) {
    const struct {
        wwvgen::Station station;
        const char* start;
        int minute;
    } cases[] = {
        {wwvgen::Station::Wwv, "2026-12-14T12:07:58Z", 8},
        {wwvgen::Station::Wwvh, "2026-12-14T12:47:58Z", 48},
    };
    const int rate = 8000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minute);
        // 125 seconds from two seconds before the minute take in the end of the minute before, the
        // whole minute under test and the one after it, so a signal spilling over either edge is
        // seen.
        wwvgen::Config cfg = quietConfig(rate, 125, utc(c.start));
        cfg.enableNistBroadcast(c.station);
        // The voice is off in both recordings, leaving the test signal as the one setting that
        // differs between them.
        cfg.voice = false;
        const std::vector<float> plain = wwvgen::generate(cfg);
        cfg.testSignal = true;
        wwvgen::Truth truth;
        const std::vector<float> x = wwvgen::generate(cfg, &truth);
        ASSERT_EQ(x.size(), plain.size());
        std::vector<float> sound(x.size());
        // What the test signal changes, sample by sample. Where the two recordings agree the
        // difference is exactly 0, so allZero() on it means the signal left that stretch alone,
        // ticks and time code included.
        for (size_t i = 0; i < x.size(); ++i) sound[i] = x[i] - plain[i];
        const double toneHz = c.station == wwvgen::Station::Wwvh ? 600 : 500;  // an even minute
        int sounding = 0;
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            const int64_t second = s.utcMs / 1000;
            const int position = static_cast<int>(second % 60);
            const bool inMinute = second / 60 % 60 == c.minute;
            const double p = s.samplePosition;
            // Holds for every second, those inside the test signal too: from 10 ms before to 30 ms
            // after the mark nothing may change.
            EXPECT_TRUE(allZero(sound, at(p, -10, rate), at(p, 30, rate))) << second;
            if (!inMinute || position < 1 || position > 44) {
                EXPECT_TRUE(allZero(sound, at(p, 0, rate), at(p, 1000, rate))) << second;
                continue;
            }
            // Measured in x itself, not in the difference: the station's usual tone for an even
            // minute must be gone while the test signal has its place.
            EXPECT_NEAR(toneAmplitude(x, at(p, 100, rate), at(p, 900, rate), toneHz, rate), 0,
                        0.01) << second;
            sounding += !allZero(sound, at(p, 30, rate), at(p, 990, rate));
        }
        // The signal may pause, so not all of its 44 seconds need to sound, but at least 35 must.
        EXPECT_GE(sounding, 35);
        for (const wwvgen::FrameTruth& f : truth.frames) EXPECT_EQ(f.testSignal, f.minute == c.minute);
    }
}

// The NIST layout read back from the audio: every pulse starts 30 ms after the
// station's second and lasts to 200, 500 or 800 ms; second 0 has none.
TEST(WwvgenWaveform, NistFrameThroughTheAudio) {
    const int rate = 8000;
    // One character per second: a dash for no pulse, M for a position marker. Digits are sent low
    // bit first, units before tens: in the second group 0010 is 4 and, after a filler 0, 110 is 3,
    // which is minute 34.
    const char* frame = "-00101100M 001001100M 010001000M 000100010M 110000000M 001001110M";
    for (wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        wwvgen::Config cfg = quietConfig(rate, 61, utc("2026-12-14T12:34:00Z"));
        cfg.enableNistBroadcast(station);
        cfg.dut1 = -0.3;
        cfg.dst = 2;
        cfg.leapSecondWarning = true;
        wwvgen::Truth truth;
        const std::vector<float> x = wwvgen::generate(cfg, &truth);
        std::string read;
        for (int second = 0; second < 60; ++second) {
            const double p = truth.seconds[second].samplePosition;
            std::string windows;  // one 10 ms window per character, 'P' for a pulse
            for (int k = 0; k < 100; ++k) {
                const double a =
                    toneAmplitude(x, at(p, 10 * k, rate), at(p, 10 * k + 10, rate), 100, rate);
                // Half the pulse level is the threshold between a pulse and the low level between
                // pulses.
                windows += a > cfg.subcarrierAmplitude / 2 ? 'P' : '.';
            }
            // The first window after the pulse. Windows are 10 ms long, so the index is the
            // pulse's end in units of 10 ms: 20, 50 or 80 for 200, 500 or 800 ms.
            const size_t width = windows.find_first_not_of('P', 3);
            // Accepts one unbroken pulse that starts in window 3. An earlier start, a later start
            // or a second pulse yields a question mark, as does an end at any other width, and the
            // comparison with the expected frame then shows where.
            const bool fromThirtyMs = windows.compare(0, 3, "...") == 0 && windows[3] == 'P' &&
                                      windows.find('P', width) == std::string::npos;
            if (second > 0 && second % 10 == 0) read += ' ';
            if (windows.find('P') == std::string::npos) {
                read += '-';
            } else {
                read += !fromThirtyMs ? '?'
                        : width == 20 ? '0'
                        : width == 50 ? '1'
                        : width == 80 ? 'M'
                                      : '?';
            }
        }
        EXPECT_EQ(read, frame) << static_cast<int>(station);
        EXPECT_EQ(truth.seconds[0].symbol, frames::kNoPulse);
    }
}

// Each station's tick, minute tone and audio tones, probed second by second;
// the other station's sound must be absent.
TEST(WwvgenWaveform, StationsSoundTheirOwnTones) {
    const int rate = 8000;
    struct Probe {
        const char* second;
        double fromMs, toMs;
        double wwvHz, wwvhHz;  // the tone each station sends there, 0 for none
        double silentHz;       // and one that must be absent for both
    };
    // A row with 0 for both stations checks just the silent frequency. A silent frequency of 0, as
    // in the tick row, measures twice the mean of the window, which is near 0 because the tick has
    // whole cycles there.
    const Probe probes[] = {
        {"2026-12-14T12:59:00Z", 10, 790, 1000, 1200, 1500},  // minute tone
        {"2026-12-14T13:00:00Z", 10, 790, 1500, 1500, 1000},  // top of the hour
        {"2026-12-14T12:59:30Z", 0, 5, 1000, 1200, 0},        // tick
        {"2026-12-14T12:59:29Z", 0, 5, 0, 0, 1000},           // no tick at 29 ...
        {"2026-12-14T12:59:59Z", 0, 5, 0, 0, 1200},           // ... and 59
        {"2026-12-14T12:57:10Z", 100, 900, 600, 500, 440},    // odd minute
        {"2026-12-14T13:00:10Z", 100, 900, 500, 600, 440},    // even minute
        {"2026-12-14T13:00:45Z", 100, 900, 0, 0, 500},        // none after second 44
        {"2026-12-14T13:01:10Z", 100, 900, 600, 440, 500},    // WWVH's 440 Hz minute
        {"2026-12-14T13:02:10Z", 100, 900, 440, 600, 500},    // WWV's 440 Hz minute
        {"2026-12-15T00:02:10Z", 100, 900, 500, 600, 440},    // but not in hour 0
        {"2026-12-14T13:59:10Z", 100, 900, 0, 0, 600},        // quiet minutes: 59 ...
        {"2026-12-14T13:29:10Z", 100, 900, 0, 0, 500},        // ... and 29
    };
    for (wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        for (const Probe& probe : probes) {
            // Starting half a second early makes the probed second the first boundary in the
            // truth, at sample 4000, with the audio already running when it arrives.
            wwvgen::Config cfg = quietConfig(rate, 2, utc(probe.second) - 500);
            cfg.enableNistBroadcast(station);
            wwvgen::Truth truth;
            const std::vector<float> x = wwvgen::generate(cfg, &truth);
            const double p = truth.seconds[0].samplePosition;
            auto amp = [&](double hz) {
                return toneAmplitude(x, at(p, probe.fromMs, rate), at(p, probe.toMs, rate), hz,
                                     rate);
            };
            const double hz = station == wwvgen::Station::Wwv ? probe.wwvHz : probe.wwvhHz;
            // Three frequencies belong to ticks and minute tones and have the tick's level; the
            // audio tones of 440, 500 and 600 Hz have their own.
            const double expected =
                hz == 1000 || hz == 1200 || hz == 1500 ? cfg.tickAmplitude : cfg.audioToneAmplitude;
            const char* name = station == wwvgen::Station::Wwv ? "WWV" : "WWVH";
            if (hz > 0) {
                EXPECT_NEAR(amp(hz), expected, 0.03) << name << " " << probe.second;
            }
            // Windows hold whole cycles of every tone, so the other station's
            // tone reads 0 unless it is there too.
            const double other = station == wwvgen::Station::Wwv ? probe.wwvhHz : probe.wwvHz;
            // Where both stations send the same frequency, as with 1500 Hz on the hour, there is
            // no foreign tone to look for.
            if (other > 0 && other != hz) {
                EXPECT_NEAR(amp(other), 0, 0.03) << name << " " << probe.second << " " << other;
            }
            EXPECT_NEAR(amp(probe.silentHz), 0, 0.03) << name << " " << probe.second;
        }
    }
}

// Both stations at once: WWVH's 1200 Hz tick sits at its own mark, the delay
// after WWV's 1000 Hz tick, at its own level.
TEST(WwvgenWaveform, BothStationsTickAtTheirMarks) {
    const int rate = 8000;
    struct Case {
        double delayMs, levelDb;
    };
    for (const Case c : {Case{12.5, -6}, Case{-7, 3}, Case{40, 0}}) {
        // The quarter-second offset puts the marks at 0.75, 1.75, 2.75 and 3.75 s, so WWVH's ticks
        // stay inside the audio both 7 ms before and 40 ms after WWV's.
        wwvgen::Config cfg = quietConfig(rate, 4.0, kNoon + 250);
        cfg.station = wwvgen::Station::Both;
        cfg.secondStationDelayMs = c.delayMs;
        cfg.secondStationLevelDb = c.levelDb;
        cfg.subcarrierAmplitude = cfg.subcarrierLowAmplitude = 0;
        wwvgen::Truth truth;
        const std::vector<float> x = wwvgen::generate(cfg, &truth);
        ASSERT_EQ(truth.seconds.size(), 4u);
        // WWV is the reference at 1; the second station's level is an amplitude in dB, so -6 dB
        // gives about 0.5 and +3 dB about 1.41.
        const double level[2] = {1, std::pow(10, c.levelDb / 20)};
        const double hz[2] = {1000, 1200};
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            EXPECT_DOUBLE_EQ(s.stationMarks[0], s.samplePosition);
            // The delay is in milliseconds and the marks are in samples: 12.5 ms at 8000 Hz puts
            // WWVH's mark 100 samples after WWV's.
            EXPECT_NEAR(s.stationMarks[1], s.samplePosition + c.delayMs * rate / 1000, 1e-6);
            for (int k = 0; k < 2; ++k) {
                const double p = s.stationMarks[k];
                // Only 1 ms before each mark has to be silent. At a delay of -7 ms, WWVH's tick
                // ends 2 ms before WWV's mark, so a longer window would run into it.
                EXPECT_TRUE(allZero(x, at(p, -1, rate), at(p, 0, rate))) << c.delayMs << " " << k;
                EXPECT_NEAR(toneAmplitude(x, at(p, 0.5, rate), at(p, 4.5, rate), hz[k], rate),
                            cfg.tickAmplitude * level[k], 0.03)
                    << c.delayMs << " station " << k;
            }
        }
    }
}

// ---------------------------------------------------------------- impairments

TEST(WwvgenImpairments, DropoutLeavesOnlyNoise) {
    const int rate = 8000;
    wwvgen::Config cfg = quietConfig(rate, 5.0);
    // Start and length in seconds: 2.5 s for 1 s covers samples 20000 to 27999. No noise is
    // configured, so the gap must be exactly zero.
    cfg.dropouts = {{2.5, 1.0}};
    const std::vector<float> x = wwvgen::generate(cfg);
    EXPECT_FALSE(allZero(x, 2 * rate, 2 * rate + rate / 2));
    EXPECT_TRUE(allZero(x, 2 * rate + rate / 2, 3 * rate + rate / 2));
    // Two neighbouring samples are tested, because the subcarrier may cross zero at the very
    // sample where the signal returns.
    EXPECT_FALSE(x[3 * rate + rate / 2] == 0 && x[3 * rate + rate / 2 + 1] == 0);
}

// The gain swings between 0 dB and -depth, sinusoidally in dB.
TEST(WwvgenImpairments, FadingFollowsItsDepthAndPeriod) {
    const int rate = 8000;
    wwvgen::Config cfg = quietConfig(rate, 9.0);
    cfg.fadeDepthDb = 20;
    cfg.fadePeriodSeconds = 8;
    cfg.subcarrierAmplitude = cfg.subcarrierLowAmplitude = 0;
    const std::vector<float> x = wwvgen::generate(cfg);
    // The cycle starts at full level. Halfway to the trough, at a quarter of the 8 s period, the
    // gain is -10 dB, the middle of the swing in dB and not in amplitude, and at 4 s it reaches
    // the full -20 dB.
    const std::pair<int, double> expected[] = {
        {0, 0.0}, {2, -10.0}, {4, -20.0}, {6, -10.0}, {8, 0.0}};
    for (const auto& e : expected) {
        const int64_t p = static_cast<int64_t>(e.first) * rate;
        // The first 5 ms of the second hold the tick alone, and the fade barely moves in that
        // time, so the tick's level against its unfaded amplitude gives the gain at that moment.
        const double db =
            20 * std::log10(toneAmplitude(x, p, p + rate / 200, 1000, rate) / cfg.tickAmplitude);
        EXPECT_NEAR(db, e.second, 0.1) << "at " << e.first << " s";
    }
}

// Windows of whole cycles of every tone, so that each measures one tone alone.
TEST(WwvgenImpairments, IqOffsetShiftsEveryTone) {
    const int rate = 8000;
    wwvgen::Config cfg = quietConfig(rate, 2.0);
    cfg.iqOffsetHz = 200;
    cfg.audioTones = true;
    const std::vector<float> x = wwvgen::generate(cfg);
    // The first 5 ms also hold the subcarrier's low level and the audio tone, and 40 samples are
    // too few to separate those from the tick, so it is measured in a recording of its own.
    wwvgen::Config tickOnly = cfg;
    tickOnly.subcarrierLowAmplitude = tickOnly.audioToneAmplitude = 0;
    const std::vector<float> tick = wwvgen::generate(tickOnly);
    EXPECT_NEAR(toneAmplitude(tick, 0, 40, 1200, rate), cfg.tickAmplitude, 0.01);
    EXPECT_NEAR(toneAmplitude(tick, 0, 40, 1000, rate), 0, 0.01);
    // 50..150 ms into second 1, inside its 100 Hz pulse; 500 Hz for the even minute.
    const int64_t from = rate + rate / 20, to = rate + 3 * rate / 20;
    // Each tone must appear 200 Hz higher and be gone from its old place: 100 moves to 300 and 500
    // to 700. The 100 ms window holds whole cycles of each of these frequencies.
    EXPECT_NEAR(toneAmplitude(x, from, to, 300, rate), cfg.subcarrierAmplitude, 1e-3);
    EXPECT_NEAR(toneAmplitude(x, from, to, 100, rate), 0, 1e-3);
    EXPECT_NEAR(toneAmplitude(x, from, to, 700, rate), cfg.audioToneAmplitude, 1e-3);
    EXPECT_NEAR(toneAmplitude(x, from, to, 500, rate), 0, 1e-3);
}

TEST(WwvgenImpairments, NoiseIsWhiteGaussianAtTheGivenRms) {
    wwvgen::Config cfg = quietConfig(8000, 20.0);
    cfg.tickAmplitude = cfg.subcarrierAmplitude = cfg.subcarrierLowAmplitude = 0;
    cfg.noiseRms = 0.1f;
    const std::vector<float> x = wwvgen::generate(cfg);
    // Sums for the first four moments and for the product of neighbours. With 160000 samples the
    // chance error of the mean is about 0.1 / 400 = 0.00025 and that of the kurtosis about 0.012,
    // so the limits below are several times wider than chance.
    double sum = 0, sum2 = 0, sum4 = 0, lag1 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        sum += v;
        sum2 += v * v;
        sum4 += v * v * v * v;
        if (i > 0) lag1 += v * x[i - 1];
    }
    const double n = static_cast<double>(x.size());
    const double var = sum2 / n;
    EXPECT_NEAR(sum / n, 0.0, 0.002);
    EXPECT_NEAR(std::sqrt(var), 0.1, 0.001);
    EXPECT_NEAR(sum4 / n / (var * var), 3.0, 0.1);  // kurtosis of a Gaussian
    EXPECT_NEAR(lag1 / n / var, 0.0, 0.02);         // white
}

// Same arguments, same samples, however the stream is cut into calls.
TEST(WwvgenImpairments, DeterministicForASeedAndChunking) {
    // The start inside a second, the drifting clock, the offset, the fade and the noise all carry
    // state from one sample to the next. If any of it were restarted or advanced per call, the
    // chunked rendering would differ.
    wwvgen::Config cfg = quietConfig(8000, 7.3, kNoon + 250);
    cfg.enableRealBroadcast();
    cfg.noiseRms = 0.05f;
    cfg.fadeDepthDb = 10;
    cfg.fadePeriodSeconds = 3;
    cfg.clockPpm = 77;
    cfg.iqOffsetHz = 123.4f;
    wwvgen::Truth truth;
    const std::vector<float> a = wwvgen::generate(cfg, &truth);
    EXPECT_EQ(wwvgen::generate(cfg), a);

    wwvgen::Generator gen(cfg);
    std::vector<float> b(a.size());
    // Sizes from a single sample to several thousand, used in turn, put the cuts at ever different
    // places in the second.
    const size_t chunks[] = {1, 7, 1000, 4097, 3};
    size_t done = 0;
    for (int i = 0; done < b.size(); ++i)
        done += gen.render(b.data() + done, std::min(chunks[i % 5], b.size() - done));
    // After the last sample render() returns 0, which is how a caller learns that the recording is
    // over.
    EXPECT_EQ(gen.render(b.data(), 1), 0u);
    EXPECT_EQ(b, a);
    ASSERT_EQ(gen.truth().seconds.size(), truth.seconds.size());
    EXPECT_EQ(gen.truth().seconds.back().samplePosition, truth.seconds.back().samplePosition);

    // Any value other than the default seed would do; the test needs the two seeds to differ.
    cfg.seed = 2;
    EXPECT_NE(wwvgen::generate(cfg), a);
}

// A fade of 20 dB over 10 s swings smoothly: the gain, seen as the ratio of
// faded to unfaded samples, moves by tiny steps from 0 dB down to -20 dB.
TEST(WwvgenImpairments, DeepFadeSwingsSmoothly) {
    const int rate = 8000;
    wwvgen::Config cfg = quietConfig(rate, 10.0);
    cfg.enableRealBroadcast();
    const std::vector<float> clean = wwvgen::generate(cfg);
    cfg.fadeDepthDb = 20;
    cfg.fadePeriodSeconds = 10;
    const std::vector<float> faded = wwvgen::generate(cfg);
    double lowest = 1, previous = 1, steepest = 0;  // gain change per sample
    size_t previousN = 0;
    for (size_t n = 0; n < clean.size(); ++n) {
        // Close to a zero crossing the ratio of two tiny samples is mostly rounding error, so
        // those samples are left out.
        if (std::fabs(clean[n]) < 0.05) continue;
        const double gain = faded[n] / clean[n];
        lowest = std::min(lowest, gain);
        // Samples are skipped, so the change in gain is divided by the distance to the last one
        // used. A jump in gain shows up as a slope far above the limit.
        steepest = std::max(steepest, std::fabs(gain - previous) / (n - previousN));
        previous = gain;
        previousN = n;
    }
    EXPECT_NEAR(20 * std::log10(lowest), -20, 0.05);
    EXPECT_LT(steepest, 2e-4);  // the steepest swing is 0.7 per second, 9e-5 per sample
}

// The Rayleigh gain has unit mean power, stays alike over a small part of a
// Doppler period and forgets itself within a few, for any spread; two seeds
// give independent paths.
TEST(WwvgenImpairments, RayleighGainPowerAndDopplerRate) {
    const double stepsPerSecond = 125;
    for (double doppler : {0.2, 2.0}) {
        // The length covers 3000 Doppler periods at either spread, 15000 s at 0.2 Hz and 1500 s at
        // 2 Hz, so both runs average over a similar number of independent fades and can share the
        // same limits.
        const int64_t steps = static_cast<int64_t>(3000 / doppler * stepsPerSecond);
        wwvgen::RayleighFading a(7, doppler, stepsPerSecond), b(8, doppler, stepsPerSecond);
        std::vector<std::complex<double>> g(steps), h(steps);
        for (int64_t i = 0; i < steps; ++i) g[i] = a.next(), h[i] = b.next();
        // How much the gain at one time resembles the gain lagSeconds later: near 1 for the same
        // value, near 0 for unrelated ones. The lag is rounded to whole steps, so 0.05 / 0.2 =
        // 0.25 s becomes 31 steps.
        auto correlation = [&](const std::vector<std::complex<double>>& x, double lagSeconds) {
            const int64_t lag = std::llround(lagSeconds * stepsPerSecond);
            std::complex<double> sum = 0;
            double power = 0;
            for (int64_t i = 0; i + lag < steps; ++i) {
                sum += x[i + lag] * std::conj(x[i]);
                power += std::norm(x[i]);
            }
            return std::abs(sum) / power;
        };
        double power = 0;
        std::complex<double> cross = 0;
        for (int64_t i = 0; i < steps; ++i)
            power += std::norm(g[i]), cross += g[i] * std::conj(h[i]);
        EXPECT_NEAR(power / steps, 1.0, 0.1) << doppler;
        EXPECT_GT(correlation(g, 0.05 / doppler), 0.9) << doppler;
        EXPECT_LT(correlation(g, 3 / doppler), 0.2) << doppler;
        // Both gains have unit mean power, so this average is their correlation directly, and a
        // shared path would give about 1.
        EXPECT_LT(std::abs(cross) / steps, 0.1) << doppler;
    }
}

// Through the audio: each station's ticks fade on their own path, with the
// tick's power on average.
TEST(WwvgenImpairments, RayleighFadesEachStationOnItsOwn) {
    const int rate = 8000;
    wwvgen::Config cfg = quietConfig(rate, 300);
    cfg.station = wwvgen::Station::Both;
    // 20 ms keeps the two 5 ms ticks from overlapping, so each one is measured alone.
    cfg.secondStationDelayMs = 20;
    cfg.subcarrierAmplitude = cfg.subcarrierLowAmplitude = 0;
    cfg.rayleighDopplerHz = 0.5;
    wwvgen::Truth truth;
    const std::vector<float> x = wwvgen::generate(cfg, &truth);
    std::vector<double> wwv, wwvh;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        const double p[2] = {s.stationMarks[0], s.stationMarks[1]};
        wwv.push_back(toneAmplitude(x, at(p[0], 0, rate), at(p[0], 5, rate), 1000, rate));
        wwvh.push_back(toneAmplitude(x, at(p[1], 0, rate), at(p[1], 5, rate), 1200, rate));
    }
    // Mean square of the tick amplitudes, relative to an unfaded tick: 1 means that fading moves
    // power about in time without adding or removing any.
    auto meanPower = [&](const std::vector<double>& v) {
        double sum = 0;
        for (double a : v) sum += a * a;
        return sum / v.size() / (cfg.tickAmplitude * cfg.tickAmplitude);
    };
    double cross = 0;
    for (size_t i = 0; i < wwv.size(); ++i) cross += wwv[i] * wwvh[i];
    const double meanWwv = std::accumulate(wwv.begin(), wwv.end(), 0.0) / wwv.size();
    const double meanWwvh = std::accumulate(wwvh.begin(), wwvh.end(), 0.0) / wwvh.size();
    EXPECT_NEAR(meanPower(wwv), 1.0, 0.35);
    EXPECT_NEAR(meanPower(wwvh), 1.0, 0.35);
    // With Rayleigh fading of unit power about 9 % of the amplitudes lie below 0.3 and about 18 %
    // above 1.3, so 300 ticks should contain plenty of both. A constant gain would fail both
    // checks.
    EXPECT_LT(*std::min_element(wwv.begin(), wwv.end()), 0.3 * cfg.tickAmplitude);
    EXPECT_GT(*std::max_element(wwv.begin(), wwv.end()), 1.3 * cfg.tickAmplitude);
    // Independent envelopes: covariance small against the product of means.
    EXPECT_NEAR(cross / wwv.size() / (meanWwv * meanWwvh), 1.0, 0.2);
}

// Static crashes arrive at the asked rate, as the truth lists them, and
// nothing else sounds in a recording without signal.
TEST(WwvgenImpairments, StaticCrashesAsTheTruthLists) {
    const int rate = 8000;
    wwvgen::Config cfg = quietConfig(rate, 600);
    cfg.tickAmplitude = cfg.subcarrierAmplitude = cfg.subcarrierLowAmplitude = 0;
    cfg.crashesPerMinute = 30;
    cfg.crashAmplitude = 0.8f;
    wwvgen::Truth truth;
    const std::vector<float> x = wwvgen::generate(cfg, &truth);
    // 30 a minute for 10 minutes is 300. The margin of 70 is about four times the square root of
    // 300, the usual spread of a random count.
    EXPECT_NEAR(static_cast<double>(truth.crashes.size()), 300, 70);
    // The end of the latest crash so far. The loop relies on the truth listing crashes by their
    // start.
    int64_t previousEnd = 0;
    for (const wwvgen::CrashTruth& c : truth.crashes) {
        EXPECT_GE(c.samples, 0.003 * rate);
        EXPECT_LE(c.samples, 0.040 * rate + 1);
        EXPECT_LE(c.peak, cfg.crashAmplitude);
        // A crash near the end may be listed with more samples than the recording has left.
        const int64_t end = std::min<int64_t>(c.firstSample + c.samples, x.size());
        // Crashes may overlap, and then there is no gap to check.
        if (c.firstSample >= previousEnd) {
            EXPECT_TRUE(allZero(x, previousEnd, c.firstSample));
        }
        float loudest = 0;
        for (int64_t n = c.firstSample; n < end; ++n) loudest = std::max(loudest, std::fabs(x[n]));
        EXPECT_GT(loudest, 0.2 * c.peak);
        // A short crash can end within a longer earlier one, so the later of the two ends is kept.
        previousEnd = std::max(previousEnd, end);
    }
    EXPECT_TRUE(allZero(x, previousEnd, x.size()));
    cfg.seed = 2;
    wwvgen::Truth other;
    wwvgen::generate(cfg, &other);
    EXPECT_NE(other.crashes.front().firstSample, truth.crashes.front().firstSample);
}

TEST(WwvgenImpairments, HostileSamplesWhereAsked) {
    const int rate = 8000;
    wwvgen::Config cfg = quietConfig(rate, 3);
    // Start, length and kind, with times in seconds. A length of 0 still sets one sample: 1.5 s is
    // sample 12000. The denormals last 0.01 s, the 80 samples from 20000 to 20079.
    cfg.hostileSamples = {{1.5, 0, wwvgen::HostileKind::NaN},
                          {2.0, 0, wwvgen::HostileKind::PlusInf},
                          {2.25, 0, wwvgen::HostileKind::MinusInf},
                          {2.5, 0.01, wwvgen::HostileKind::Denormal}};
    const std::vector<float> x = wwvgen::generate(cfg);
    // Counting over the whole recording shows that the values stay where they were asked for: one
    // NaN must not spread into later samples through some running state.
    int nan = 0, plusInf = 0, minusInf = 0, denormal = 0;
    for (float v : x) {
        nan += std::isnan(v);
        plusInf += std::isinf(v) && v > 0;
        minusInf += std::isinf(v) && v < 0;
        denormal += std::fpclassify(v) == FP_SUBNORMAL;
    }
    EXPECT_TRUE(std::isnan(x[12000]));
    EXPECT_TRUE(std::isinf(x[16000]));
    EXPECT_TRUE(std::isinf(x[18000]));
    EXPECT_EQ(std::fpclassify(x[20000]), FP_SUBNORMAL);
    EXPECT_EQ(std::fpclassify(x[20079]), FP_SUBNORMAL);
    EXPECT_EQ(nan, 1);
    EXPECT_EQ(plusInf, 1);
    EXPECT_EQ(minusInf, 1);
    EXPECT_EQ(denormal, 80);
}

// Everything on at once still renders the same however the stream is cut.
TEST(WwvgenImpairments, FullBroadcastStreamsTheSame) {
    // From second 41.3, 20 seconds take in the speaking times of both stations and the start of
    // the next minute.
    wwvgen::Config cfg = quietConfig(8000, 20, utc("2026-12-14T12:34:41.3Z"));
    cfg.enableNistBroadcast(wwvgen::Station::Both);
    cfg.secondStationDelayMs = -9.7;
    cfg.secondStationLevelDb = -4;
    cfg.rayleighDopplerHz = 1.5;
    cfg.crashesPerMinute = 40;
    cfg.noiseRms = 0.05f;
    cfg.clockPpm = 55;
    cfg.hostileSamples = {{3, 0, wwvgen::HostileKind::NaN}};
    const std::vector<float> a = wwvgen::generate(cfg);
    wwvgen::Generator gen(cfg);
    std::vector<float> b(a.size());
    const size_t chunks[] = {1, 4097, 13, 999, 65536};
    size_t done = 0;
    for (int i = 0; done < b.size(); ++i)
        done += gen.render(b.data() + done, std::min(chunks[i % 5], b.size() - done));
    // Compares bytes, because the recording contains a NaN, which is unequal even to itself, and
    // an ordinary comparison of the vectors would fail.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    // Rendering can fail midway, for instance when the voice cannot be made, and this is where a
    // generator reports it.
    EXPECT_TRUE(gen.error().empty()) << gen.error();
}

// ---------------------------------------------------------------- the voice

// Each station speaks only in its own seconds (WWV 52.5..58, WWVH 45..52),
// mostly in the speech band, and never in the zone around a second.
TEST(WwvgenVoice, SpokenInTheStationsSeconds) {
    const int rate = 8000;
    struct Case {
        wwvgen::Station station;
        int firstSecond, lastSecond;  // seconds that may hold speech
    };
    for (const Case c : {Case{wwvgen::Station::Wwv, 52, 57}, Case{wwvgen::Station::Wwvh, 45, 51}}) {
        wwvgen::Config cfg = quietConfig(rate, 61, utc("2026-12-14T12:34:00Z"));
        cfg.enableNistBroadcast(c.station);
        wwvgen::Truth truth;
        const std::vector<float> spoken = wwvgen::generate(cfg, &truth);
        cfg.voice = false;
        const std::vector<float> silent = wwvgen::generate(cfg);
        std::vector<float> voice(spoken.size());
        // Everything but the voice is the same in both recordings, so the difference is the voice
        // alone and is exactly 0 wherever nobody speaks.
        for (size_t n = 0; n < voice.size(); ++n) voice[n] = spoken[n] - silent[n];

        double inBand = 0, total = 0;
        for (int second = 0; second < 60; ++second) {
            const double p = truth.seconds[second].samplePosition;
            EXPECT_TRUE(allZero(voice, at(p, -10, rate), at(p, 30, rate))) << second;
            const bool speaks = second >= c.firstSecond && second <= c.lastSecond;
            if (!speaks) {
                EXPECT_TRUE(allZero(voice, at(p, 0, rate), at(p, 1000, rate))) << second;
                continue;
            }
            // WWV starts to speak in the middle of second 52, so its first half is left out. WWVH
            // has finished before second 52, so the special case does not touch it.
            const int64_t from = at(p, second == 52 ? 500 : 30, rate), to = at(p, 990, rate);
            double power = 0;
            for (int64_t n = from; n < to; ++n) power += voice[n] * voice[n];
            // The phrase may end before the station's time is up, so the later seconds are allowed
            // to be silent.
            if (second < c.firstSecond + 4) {  // the words fill the first four seconds at least
                EXPECT_GT(std::sqrt(power / (to - from)), 0.01) << second;
            }
            // 40 ms windows: the bins from 300 to 3000 Hz against all of them.
            for (int64_t w = from; w + 320 <= to; w += 320) {
                // 320 samples are 40 ms, which puts the bins 25 Hz apart: bin 12 is 300 Hz, bin
                // 120 is 3000 Hz and bin 160 is 4000 Hz, half the sample rate.
                for (int bin = 0; bin <= 160; ++bin) {
                    const double a = toneAmplitude(voice, w, w + 320, 25.0 * bin, rate);
                    total += a * a;
                    if (bin >= 12 && bin <= 120) inBand += a * a;
                }
            }
        }
        EXPECT_GT(inBand / total, 0.7) << static_cast<int>(c.station);
    }
}

// A receiver's tuning offset moves the voice with every other sound: the
// speech's spectral centroid moves up by the offset.
TEST(WwvgenVoice, ShiftedByTheIqOffset) {
    const int rate = 8000;
    auto centroid = [&](float iqOffsetHz) {
        wwvgen::Config cfg = quietConfig(rate, 58, utc("2026-12-14T12:34:00Z"));
        cfg.enableNistBroadcast(wwvgen::Station::Wwv);
        cfg.iqOffsetHz = iqOffsetHz;
        const std::vector<float> spoken = wwvgen::generate(cfg);
        cfg.voice = false;
        const std::vector<float> silent = wwvgen::generate(cfg);
        std::vector<float> voice(spoken.size());
        for (size_t n = 0; n < voice.size(); ++n) voice[n] = spoken[n] - silent[n];
        double weighted = 0, total = 0;
        // Seconds 53 to 56, well inside WWV's speaking time; the recording starts on the minute,
        // so sample 53 * rate is second 53.
        for (int64_t w = 53 * rate; w + 320 <= 57 * rate; w += 320) {
            for (int bin = 1; bin < 160; ++bin) {
                const double a = toneAmplitude(voice, w, w + 320, 25.0 * bin, rate);
                weighted += 25.0 * bin * a * a;
                total += a * a;
            }
        }
        // The mean frequency weighted by power. Comparing two centroids of the same speech means
        // that its own spectrum does not have to be known.
        return weighted / total;
    };
    EXPECT_NEAR(centroid(300) - centroid(0), 300, 40);
}

TEST(WwvgenVoice, MissingOrFailingEspeak) {
    wwvgen::Config cfg = quietConfig(8000, 1);
    cfg.voice = true;
    cfg.espeakProgram = "/nonexistent/espeak-ng";
    std::string error;
    EXPECT_FALSE(wwvgen::validate(cfg, error));
    EXPECT_NE(error.find("espeak-ng"), std::string::npos) << error;
    // A generator built from a configuration that fails validation holds no samples instead of
    // rendering part of it.
    EXPECT_EQ(wwvgen::Generator(cfg).totalSamples(), 0);
    cfg.voice = false;
    // The program matters only when a voice is wanted: the same bad path passes once the voice is
    // off.
    EXPECT_TRUE(wwvgen::validate(cfg, error)) << error;

    // A program that starts but speaks nothing fails the recording.
    cfg = quietConfig(8000, 2, utc("2026-12-14T12:34:52Z"));
    cfg.voice = true;
    // The standard command false starts, prints nothing and exits with an error, so validation
    // cannot catch it and the failure comes up while the recording is written.
    cfg.espeakProgram = "false";
    const std::string path = tempPath("mute.wav");
    EXPECT_FALSE(wwvgen::writeRecording(cfg, path, wwvgen::Format::Wav16, "", error));
    // The announcement names the coming minute: a recording that starts at 12:34:52 speaks of 35
    // minutes.
    EXPECT_NE(error.find("false failed to speak 'At the tone, 12 hours, 35 minutes"),
              std::string::npos)
        << error;
    std::remove(path.c_str());
}

// ---------------------------------------------------------------- files

TEST(WwvgenFiles, WavAndRawReadBack) {
    wwvgen::Config cfg = quietConfig(8000, 1.5, kNoon + 500);
    cfg.noiseRms = 0.4f;  // some samples clip in 16 bits
    const std::vector<float> x = wwvgen::generate(cfg);
    const uint32_t n = static_cast<uint32_t>(x.size());
    struct Case {
        wwvgen::Format format;
        size_t headerSize;
        int formatTag, bits;
    };
    // Format tag 1 is integer PCM and 3 is floating point. The headers add up to 12 + 8 + 16 + 8 =
    // 44 bytes and, with an 18-byte format block and a 12-byte fact chunk, 12 + 8 + 18 + 12 + 8 =
    // 58. Raw has no header.
    const Case cases[] = {{wwvgen::Format::Wav16, 44, 1, 16},
                          {wwvgen::Format::WavFloat, 58, 3, 32},
                          {wwvgen::Format::RawF32, 0, 0, 32}};
    for (const Case& c : cases) {
        const std::string path = tempPath("readback.bin");
        std::string error;
        ASSERT_TRUE(wwvgen::writeRecording(cfg, path, c.format, "", error)) << error;
        const std::string f = readFile(path);
        const int bytes = c.bits / 8;
        ASSERT_EQ(f.size(), c.headerSize + n * bytes);
        if (c.headerSize > 0) {
            EXPECT_EQ(f.substr(0, 4), "RIFF");
            // A RIFF size leaves out the first 8 bytes, the tag and the size field itself.
            EXPECT_EQ(le(f, 4, 4), f.size() - 8);
            EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
            const uint32_t fmtSize = le(f, 16, 4);
            EXPECT_EQ(le(f, 20, 2), static_cast<uint32_t>(c.formatTag));
            EXPECT_EQ(le(f, 22, 2), 1u);
            EXPECT_EQ(le(f, 24, 4), 8000u);
            EXPECT_EQ(le(f, 28, 4), 8000u * bytes);
            EXPECT_EQ(le(f, 32, 2), static_cast<uint32_t>(bytes));
            EXPECT_EQ(le(f, 34, 2), static_cast<uint32_t>(c.bits));
            // Steps over the format block by the size it states, which differs between the two WAV
            // formats.
            size_t pos = 20 + fmtSize;
            if (c.formatTag == 3) {
                EXPECT_EQ(f.substr(pos, 4), "fact");
                // The fact chunk holds the number of samples, not bytes.
                EXPECT_EQ(le(f, pos + 8, 4), n);
                pos += 12;
            }
            EXPECT_EQ(f.substr(pos, 4), "data");
            EXPECT_EQ(le(f, pos + 4, 4), n * bytes);
        }
        int clipped = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const size_t pos = c.headerSize + i * bytes;
            if (bytes == 2) {
                // The cast to int16_t brings back the sign, since le() returns an unsigned value.
                // Full scale is 32767, so -1.0 is stored as -32767.
                const double v = static_cast<int16_t>(le(f, pos, 2)) / 32767.0;
                const double want = std::max(-1.0, std::min(1.0, static_cast<double>(x[i])));
                clipped += want != x[i];
                // Rounding to the nearest step errs by at most half a step; the extra 0.01 is room
                // for floating-point error.
                ASSERT_NEAR(v, want, 0.51 / 32767) << i;
            } else {
                const uint32_t bits = le(f, pos, 4);
                float v;
                std::memcpy(&v, &bits, 4);
                // Float samples must survive bit for bit and, unlike the 16-bit ones, are not
                // clipped at full scale.
                ASSERT_EQ(v, x[i]) << i;
            }
        }
        if (bytes == 2) {
            EXPECT_GT(clipped, 0);
        }
        std::remove(path.c_str());
    }
}

TEST(WwvgenFiles, TruthJsonListsEverySecondAndFrame) {
    // Starting 2.5 s before noon puts the first boundary at 0.5 s and the 65th at 64.5 s. The
    // minutes 12:00 and 12:01 start at 2.5 and 62.5 s, and 2.5 * 8000 gives the position 20000
    // expected below.
    wwvgen::Config cfg = quietConfig(8000, 65, kNoon - 2500);
    cfg.dut1 = -0.3;
    const std::string audio = tempPath("truth.wav"), json = tempPath("truth.json");
    std::string error;
    ASSERT_TRUE(wwvgen::writeRecording(cfg, audio, wwvgen::Format::Wav16, json, error)) << error;
    const std::string text = readFile(json);
    auto count = [&](const std::string& what) {
        size_t k = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++k;
        return k;
    };
    EXPECT_EQ(count("\"utcMs\""), 65u);
    EXPECT_EQ(count("\"minuteUtcSeconds\""), 2u);
    EXPECT_NE(text.find("{\"minuteUtcSeconds\": 1797249600, \"samplePosition\": 20000.000000, "
                        "\"minute\": 0, \"hour\": 12, \"dayOfYear\": 348, \"year\": 26, "
                        "\"dut1\": -0.3, \"dst\": 0, \"leapSecond\": false}"),
              std::string::npos)
        << text.substr(0, 600);
    EXPECT_NE(text.find("{\"utcMs\": 1797249600000, \"samplePosition\": 20000.000000, "
                        "\"symbol\": 2}"),
              std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // Doubled ticks and the test signal are marked per frame when sent.
    cfg.doubledTicks = cfg.testSignal = true;
    ASSERT_TRUE(wwvgen::writeRecording(cfg, audio, wwvgen::Format::Wav16, json, error)) << error;
    EXPECT_NE(readFile(json).find("\"leapSecond\": false, \"doubledTicks\": -3, "
                                  "\"testSignal\": false}"),
              std::string::npos);
    std::remove(audio.c_str());
    std::remove(json.c_str());
}

TEST(WwvgenFiles, Errors) {
    std::string error;
    wwvgen::Config cfg = quietConfig(8000, 1);
    EXPECT_FALSE(
        wwvgen::writeRecording(cfg, "/nonexistent-dir/x.wav", wwvgen::Format::Wav16, "", error));
    EXPECT_NE(error.find("/nonexistent-dir/x.wav"), std::string::npos) << error;

    const std::string path = tempPath("toolong.wav");
    // 31 days of 4-byte samples at 48000 Hz come to about 514 GB, far more than the 32-bit sizes
    // in a WAV header can express. The refusal has to come before any audio is written, and its
    // message must point to the raw format.
    cfg = quietConfig(48000, 31 * 86400.0);
    EXPECT_FALSE(wwvgen::writeRecording(cfg, path, wwvgen::Format::WavFloat, "", error));
    EXPECT_NE(error.find("raw"), std::string::npos) << error;
    EXPECT_TRUE(readFile(path).empty());

    cfg = quietConfig(8000, 1);
    cfg.dst = 4;
    EXPECT_FALSE(wwvgen::writeRecording(cfg, path, wwvgen::Format::Wav16, "", error));
    EXPECT_NE(error.find("DST"), std::string::npos) << error;
    // As with the missing voice program, an invalid setting leaves the generator with nothing to
    // render.
    EXPECT_EQ(wwvgen::Generator(cfg).totalSamples(), 0);
}

// ---------------------------------------------------------------- the command

namespace {

struct CliResult {
    int status;
    std::string output;
};

// Runs the program through the shell, so arguments with spaces or shell characters would need
// quoting by the caller. Error messages are merged into the output, where the tests look for them.
// A status of -1 means that the program could not be started or did not exit normally.
CliResult runCli(const std::string& args) {
    const std::string command = std::string(WWVGEN_BINARY) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    CliResult run{-1, ""};
    if (!pipe) return run;
    char buf[512];
    // Reads to the end of the output before closing the pipe; closing it early could kill a
    // program that is still writing and change its status.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) run.output.append(buf, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

TEST(WwvgenCli, OptionsReachTheGenerator) {
    const std::string out = tempPath("cli.wav");
    const CliResult run =
        runCli("--out " + out +
               " --start 2026-12-14T12:34:56.789Z --duration 3 --rate 22050"
               " --format wavf32 --real --noise 0.01 --seed 9 --iq-offset 200"
               " --dropout 0.5:0.25 --dropout 2:0.1 --fade-db 6 --fade-period 2"
               " --ppm -50 --dut1 -0.4 --dst 1 --leap --tick-amp 0.4 --sub-amp 0.3"
               " --sub-low 0.05 --audio-amp 0.1 --doubled-ticks --tick-dut1 0.2 --test-signal");
    ASSERT_EQ(run.status, 0) << run.output;

    // The same settings made through the library. An option that is ignored, misread or stored in
    // the wrong field changes the audio or the truth, so a new option should be added both here
    // and to the command line above.
    wwvgen::Config cfg = quietConfig(22050, 3, utc("2026-12-14T12:34:56.789Z"));
    cfg.enableRealBroadcast();
    cfg.noiseRms = 0.01f;
    cfg.seed = 9;
    cfg.iqOffsetHz = 200;
    cfg.dropouts = {{0.5, 0.25}, {2, 0.1}};
    cfg.fadeDepthDb = 6;
    cfg.fadePeriodSeconds = 2;
    cfg.clockPpm = -50;
    cfg.dut1 = -0.4;
    cfg.dst = 1;
    cfg.leapSecondWarning = true;
    cfg.tickAmplitude = 0.4f;
    cfg.subcarrierAmplitude = 0.3f;
    cfg.subcarrierLowAmplitude = 0.05f;
    cfg.audioToneAmplitude = 0.1f;
    cfg.doubledTicks = true;
    cfg.doubledTicksDut1 = 0.2;
    cfg.testSignal = true;
    const std::string expected = tempPath("lib.wav"), expectedJson = tempPath("lib.json");
    std::string error;
    ASSERT_TRUE(
        wwvgen::writeRecording(cfg, expected, wwvgen::Format::WavFloat, expectedJson, error));
    // Whole files are compared inside EXPECT_TRUE, which keeps their binary contents out of the
    // failure message.
    EXPECT_TRUE(readFile(out) == readFile(expected));
    // Without an option for it, the truth goes next to the audio, with .wav replaced: cli.wav gets
    // cli.truth.json.
    const std::string defaultJson = out.substr(0, out.size() - 4) + ".truth.json";
    EXPECT_TRUE(readFile(defaultJson) == readFile(expectedJson));
    for (const std::string& p : {out, expected, expectedJson, defaultJson}) std::remove(p.c_str());
}

// --nist with two stations and the HF channel gives the library's recording,
// and its truth names the layout, the stations and each station's mark.
TEST(WwvgenCli, NistBothStationsThroughTheChannel) {
    const std::string out = tempPath("nist.wav");
    const CliResult run =
        runCli("--out " + out +
               " --station both --nist --second-delay-ms -12.5 --second-level-db -6"
               " --duration 2 --rate 8000 --format wavf32 --voice-amp 0.3 --rayleigh 2"
               " --crashes 20 --crash-amp 0.5 --nan-at 0.5 --inf-at 0.75 --denormals 1:0.1");
    ASSERT_EQ(run.status, 0) << run.output;
    // No --start was given above, so this also checks that the program's default start is kNoon.
    wwvgen::Config cfg = quietConfig(8000, 2);
    cfg.enableNistBroadcast(wwvgen::Station::Both);
    cfg.secondStationDelayMs = -12.5;
    cfg.secondStationLevelDb = -6;
    cfg.voiceAmplitude = 0.3f;
    cfg.rayleighDopplerHz = 2;
    cfg.crashesPerMinute = 20;
    cfg.crashAmplitude = 0.5f;
    cfg.hostileSamples = {{0.5, 0, wwvgen::HostileKind::NaN},
                          {0.75, 0, wwvgen::HostileKind::PlusInf},
                          {1, 0.1, wwvgen::HostileKind::Denormal}};
    const std::string expected = tempPath("nistlib.wav"), expectedJson = tempPath("nistlib.json");
    std::string error;
    ASSERT_TRUE(
        wwvgen::writeRecording(cfg, expected, wwvgen::Format::WavFloat, expectedJson, error));
    EXPECT_TRUE(readFile(out) == readFile(expected));
    const std::string json = out.substr(0, out.size() - 4) + ".truth.json";
    const std::string text = readFile(json);
    EXPECT_EQ(text, readFile(expectedJson));
    // Second 1 starts at sample 8000, and WWVH's mark comes 12.5 ms earlier, 100 samples, at 7900.
    // Symbol 4 is the second without a pulse at the start of the minute.
    for (const char* key :
         {"\"layout\": \"NIST\"", "\"stations\": [\"WWV\", \"WWVH\"]",
          "\"secondStationDelayMs\": -12.5",
          "{\"utcMs\": 1797249601000, \"samplePosition\": 8000.000000, \"symbol\": 0, "
          "\"marks\": {\"WWV\": 8000.000000, \"WWVH\": 7900.000000}}",
          "\"symbol\": 4"}) {
        EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text.substr(0, 900);
    }
    for (const std::string& p : {out, expected, expectedJson, json}) std::remove(p.c_str());
}

TEST(WwvgenCli, BadArgumentsFailWithAReason) {
    // Begins with a space so that it can be added after other arguments as it stands.
    const std::string out = " --out " + tempPath("bad.wav");
    // The first group of messages comes from reading the arguments, while those about DST, DUT1,
    // the offsets and Rayleigh concern values that parse well but are out of range or do not fit
    // the other settings.
    const std::pair<std::string, std::string> cases[] = {
        {"", "--out FILE is required"},
        {"--bogus 1" + out, "unknown option --bogus"},
        {out + " --rate abc", "bad value for --rate"},
        {out + " --rate 48000x", "bad value for --rate"},
        {out + " --format mp3", "bad value for --format"},
        {out + " --start 2026-13-01T00:00:00", "bad value for --start"},
        {out + " --dropout 5", "bad value for --dropout"},
        {out + " --dst 4", "DST"},
        {out + " --dut1 1.5", "DUT1"},
        {out + " --rate 8000 --iq-offset 3000", "I/Q offset"},
        {out + " --duration", "--duration needs a value"},
        {out + " --layout wwvb", "bad value for --layout"},
        {out + " --station chu", "bad value for --station"},
        {out + " --station both --second-delay-ms 600", "second station delay"},
        {out + " --nist --dut1 -0.75", "DUT1 must be within +-0.7 s in the NIST layout"},
        {out + " --nan-at 1", "NaN, Inf and denormal samples need a float format"},
        {out + " --rate 8000 --rayleigh 20", "Rayleigh"},
    };
    for (const auto& c : cases) {
        const CliResult run = runCli(c.first);
        EXPECT_EQ(run.status, 1) << c.first;
        EXPECT_NE(run.output.find("wwvgen: " + c.second), std::string::npos) << c.first << "\n"
                                                                             << run.output;
    }
    // None of the failed runs above may leave audio behind.
    EXPECT_TRUE(readFile(tempPath("bad.wav")).empty());

    const CliResult help = runCli("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage: wwvgen --out FILE"), std::string::npos);
}

// ---------------------------------------------------------------- decoding

// The decoder reads every minute that fits whole in the audio, and nothing
// else, from clean audio, from the full broadcast under noise, fading and a
// fast sound card, and through an I/Q offset across a year boundary.
TEST(WwvgenDecodes, DecoderReadsTheGeneratedFrames) {
    struct Case {
        const char* name;
        const char* start;
        double seconds;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*adjust)(wwvgen::Config&);
    };
    const Case cases[] = {
        {"clean", "2026-12-14T12:34:56.789Z", 180, [](wwvgen::Config&) {}},
        {"real broadcast", "2026-12-14T12:34:56.789Z", 180,
         [](wwvgen::Config& c) {
             c.enableRealBroadcast();
             c.noiseRms = 0.05f;
             c.fadeDepthDb = 6;
             c.fadePeriodSeconds = 45;
             c.clockPpm = 200;
             c.dut1 = -0.3;
             c.dst = 2;
             c.leapSecondWarning = true;
         }},
        {"I/Q offset, new year", "2024-12-31T23:58:30Z", 185,
         [](wwvgen::Config& c) {
             c.iqOffsetHz = 500;
             c.dut1 = 0.5;
             c.dst = 1;
         }},
    };
    const int rate = 8000;
    for (const Case& c : cases) {
        wwvgen::Config cfg = quietConfig(rate, c.seconds, utc(c.start));
        c.adjust(cfg);
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);

        DecoderOptions recording;
        // The recording carries its own made-up date, so the decoder must not judge it by the
        // clock of the machine running the test.
        recording.checkSystemClock = false;
        recording.minCallbackConfidence = 1;
        WwvDecoder decoder(static_cast<float>(rate), recording);
        // The decoder is told the offset the generator applied; it is 0 in the cases that leave it
        // alone.
        decoder.setIqOffset(cfg.iqOffsetHz);
        // A minute reported twice takes one entry and the later report wins, so the size check at
        // the end counts distinct minutes.
        std::map<int, WwvTime> decoded;  // by hour * 60 + minute
        decoder.m_onFrame = [&](const WwvTime& t) { decoded[t.hour * 60 + t.minute] = t; };
        decoder.pushSamples(audio.data(), static_cast<int>(audio.size()));

        int expected = 0;
        for (const wwvgen::FrameTruth& f : truth.frames) {
            // A minute counts only if 60.9 s of audio follow its start. From 12:34:56.789 the
            // minutes start at 3.211, 63.211 and 123.211 s; the third would need audio up to 184.1
            // s, but there are 180, so two are expected.
            if (f.samplePosition + 60.9 * rate > static_cast<double>(audio.size())) continue;
            ++expected;
            const auto it = decoded.find(f.hour * 60 + f.minute);
            ASSERT_NE(it, decoded.end()) << c.name << ": " << f.hour << ":" << f.minute;
            const WwvTime& t = it->second;
            EXPECT_EQ(t.dayOfYear, f.dayOfYear) << c.name;
            EXPECT_EQ(t.year, f.year) << c.name;
            EXPECT_DOUBLE_EQ(t.dut1, f.dut1) << c.name;
            EXPECT_EQ(t.dst, f.dst) << c.name;
            EXPECT_EQ(t.leapSecond, f.leapSecond) << c.name;
        }
        // Guards the loop above: with no qualifying frame it would check nothing and still pass.
        EXPECT_EQ(expected, 2) << c.name;
        // The decoder must not report minutes beyond those that fit whole, such as the ones cut
        // off at either end.
        EXPECT_EQ(decoded.size(), static_cast<size_t>(expected)) << c.name;
    }
}
