// The signal's delay: the path model against values worked out by hand, the
// correction the settings make of it, and where it is applied: the
// full-decode clock setting (in a child, through the clock shim) and the
// reference-clock samples.
#include "output/path_delay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clockshim_env.h"
#include "modes/fulldecode.h"
#include "output/refclockfeed.h"
#include "app/settings.h"
#include "output/status_sinks.h"

namespace {

constexpr int64_t kNs = 1'000'000'000;
const char* const kChildVariable = "TIRNWADE_DELAY_TEST_CHILD";

// ---- child side: one full-decode refresh that sets the clock ------------

// 2026-12-14 12:55:59 UTC, decoded with 123456789 ns more of the second.
constexpr int64_t kDecodedSecond = 1797252959;


// A trusted frame, a display allowed to set the clock, and the settings'
// delay: 100 ms of path, 0.5 ms of receiver.
int refreshOnce() {
    Settings settings;
    settings.setSystemClock = true;
    settings.minConfidence = 1;
    settings.propagationDelayMs = 100.0;
    settings.receiverDelayMs = 0.5;
    const std::unique_ptr<StatusSink> sink = consoleSink(consoleOfStdout());
    FullDecodeDisplay display(settings, *sink);
    WwvTime frame;
    frame.minute = 55;
    frame.hour = 12;
    frame.dayOfYear = 348;
    frame.year = 26;
    frame.valid = true;
    frame.confidence = 1;
    const std::chrono::system_clock::time_point decoded(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(kDecodedSecond * kNs + 123'456'789)));
    DecoderStatus status;
    status.utc = kDecodedSecond;
    status.frame = frame;
    status.quality = 0.5f;
    display.refresh(status, [decoded](bool) { return decoded; });
    return 0;
}

// Runs before main, so the child does its one refresh without the tests.
struct ChildRun {
    ChildRun() {
        if (std::getenv(kChildVariable) == nullptr) return;
        // Should setpriv ever be bypassed, never touch the clock.
        const int code = clockshim::holdsClockRight() ? 3 : refreshOnce();
        std::fflush(stdout);
        std::_Exit(code);
    }
} g_childRun;

std::string selfPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

// ---- parent side ----------------------------------------------------------

constexpr GeoPosition kFortCollins{40.6781, -105.0469};  // WWV's site
constexpr GeoPosition kWashington{38.9072, -77.0369};
constexpr GeoPosition kHonolulu{21.3069, -157.8583};

// Each sky-wave row by hand: n = ceil(d / 3224.51 km), the half hop's angle
// a = d / (2n · 6371), leg = sqrt(6371² + 6671² − 2 · 6371 · 6671 · cos a),
// path = 2n · leg, delay = path / 299.792458 km/ms.
TEST(PathModel, ReceiversNearAndFar) {
    struct Case {
        const char* what;
        GeoPosition receiver;
        const char* station;
        double groundKm;
        int hops;
        double delayMs;
    } cases[] = {
        {"at the transmitter", kFortCollins, "WWV", 0.0, 0, 0.0},
        // 76.13 km by ground wave: 76.13 / 299.79.
        {"Boulder", {40.0150, -105.2705}, "WWV", 76.13, 0, 0.2539},
        // Just past the ground wave: a = 0.008202, leg 304.73, path 609.46 km.
        {"Denver", {39.7392, -104.9903}, "WWV", 104.51, 1, 2.0329},
        // a = 0.187652, cos a = 0.98244488, leg 1257.86, path 2515.72 km.
        {"Washington", kWashington, "WWV", 2391.07, 1, 8.3916},
        // a = 0.016564, leg 318.84, path 637.68 km: mostly up and down.
        {"Honolulu from Kauai", kHonolulu, "WWVH", 211.06, 1, 2.1271},
        // 5381.98 km in 2 hops: a = 0.211191, leg 1406.62, path 5626.47 km.
        {"Honolulu from Fort Collins", kHonolulu, "WWV", 5381.98, 2, 18.7679},
        // 3 hops: a = 0.195275, leg 1305.95, path 7835.71 km.
        {"London", {51.5072, -0.1276}, "WWV", 7464.57, 3, 26.1371},
        // Half the globe, π · 6371 km, in 7 hops: leg 1490.36, path 20865.05 km.
        {"the antipode", {-40.6781, 74.9531}, "WWV", 20015.09, 7, 69.5983},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StationProfile* station = findStation(c.station);
        ASSERT_NE(station, nullptr);
        const SignalPath path = signalPath(greatCircleKm(c.receiver, station->site));
        EXPECT_NEAR(path.groundKm, c.groundKm, 0.01);
        EXPECT_EQ(path.hops, c.hops);
        EXPECT_NEAR(path.delayMs(), c.delayMs, 0.0001);
    }
    EXPECT_EQ(findStation("CHU"), nullptr);
}

// The longest hop, 2 · 6371 · (π/2 − 3° − asin(6371 · cos 3° / 6671)) =
// 3224.51 km, and the end of the ground wave at 100 km.
TEST(PathModel, HopCountStepsAtEachMultipleOfTheLongestHop) {
    const struct {
        double groundKm;
        int hops;
    } cases[] = {{99.9, 0}, {100.0, 1}, {3224.4, 1}, {3224.6, 2}, {6449.0, 2}, {6449.1, 3}};
    for (const auto& c : cases) EXPECT_EQ(signalPath(c.groundKm).hops, c.hops) << c.groundKm;
}

TEST(SignalDelay, PropagationSetComputedOrNoneThenTheReceiverAdded) {
    struct Case {
        const char* what;
        SignalDelay delay;
        const char* station;
        int64_t totalNs;
    } cases[] = {
        {"nothing configured", SignalDelay(), "WWV", 0},
        {"no position: the receiver alone", SignalDelay(false, kFortCollins, -1.0, 2.5), "WWV", 2'500'000},
        {"computed, WWV", SignalDelay(true, kWashington, -1.0, 0.0), "WWV", 8'391'600},
        {"computed, WWVH", SignalDelay(true, kHonolulu, -1.0, 1.0), "WWVH", 3'127'100},
        {"a station of no known site", SignalDelay(true, kWashington, -1.0, 1.0), "CHU", 1'000'000},
        {"set: the position is not used", SignalDelay(true, kWashington, 12.345, -0.5), "WWV",
         11'845'000},
        {"set to 0 with a position", SignalDelay(true, kWashington, 0.0, 0.0), "WWV", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The computed rows to the 100 ns the hand values hold.
        EXPECT_NEAR(static_cast<double>(c.delay.totalNs(c.station)), static_cast<double>(c.totalNs),
                    100.0);
    }
}

TEST(SignalDelay, StartUpLineSaysWhatIsApplied) {
    struct Case {
        SignalDelay delay;
        const char* line;
    } cases[] = {
        {SignalDelay(), ""},
        {SignalDelay(true, kWashington, -1.0, 0.0),
         "Path delay: 8.4 ms (WWV, 2391 km, 1 hop), 27.5 ms (WWVH, 7889 km, 3 hops)"},
        {SignalDelay(true, {40.0150, -105.2705}, -1.0, 0.0),
         "Path delay: 0.3 ms (WWV, 76 km, ground wave), 19.1 ms (WWVH, 5473 km, 2 hops)"},
        {SignalDelay(true, kHonolulu, -1.0, 1.5),
         "Path delay: 18.8 ms (WWV, 5382 km, 2 hops), 2.1 ms (WWVH, 211 km, 1 hop); "
         "receiver delay: 1.5 ms"},
        {SignalDelay(true, kWashington, 12.5, 0.0), "Path delay: 12.5 ms (propagationDelayMs)"},
        {SignalDelay(false, kFortCollins, -1.0, -0.75), "Receiver delay: -0.8 ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.delay.describe(), c.line);
}

// A position needs both coordinates; the settings' defaults make no delay.
TEST(SignalDelay, ComesFromTheSettings) {
    Settings settings;
    EXPECT_EQ(signalDelayFrom(settings).totalNs("WWV"), 0);
    settings.receiverLatitude = kWashington.latitudeDeg;
    settings.receiverDelayMs = 0.25;
    EXPECT_EQ(signalDelayFrom(settings).totalNs("WWV"), 250'000);
    settings.receiverLongitude = kWashington.longitudeDeg;
    EXPECT_NEAR(static_cast<double>(signalDelayFrom(settings).totalNs("WWV")), 8'641'600.0, 100.0);
    settings.propagationDelayMs = 5.0;
    EXPECT_EQ(signalDelayFrom(settings).totalNs("WWV"), 5'250'000);
}

// The decoded instant is when the second was sent; the clock is set to it
// plus the delay, to the nanosecond, and the log line says the delay used.
TEST(SignalDelay, FullDecodeSetsTheClockToTheDecodedTimePlusTheDelay) {
    clockshim::Options options;
    options.env = {std::string(kChildVariable) + "=1"};
    const clockshim::Run run = clockshim::runWithClockShim({selfPath()}, options);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.clockSets, std::vector<std::string>{"1797252959 223956789"});
    EXPECT_NE(run.out.find("2026-12-14 12:55:59 UTC  WWV  confidence 1/1  offset "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(" ms  delay 100.5 ms  clock set\n"), std::string::npos) << run.out;
}

TEST(SignalDelay, TrueUtcIsTheDecodedInstantPlusTheDelay) {
    const SignalDelay delay(false, kFortCollins, 12.345678, 0.000001);
    const std::chrono::system_clock::time_point decoded(std::chrono::seconds(1797252959));
    EXPECT_EQ(delay.trueUtc(decoded, "WWV") - decoded, std::chrono::nanoseconds(12'345'679));
    EXPECT_EQ(SignalDelay().trueUtc(decoded, "WWV"), decoded);
}

// ---------------------------------------------------------------- refclock samples

class RecordingWriter : public RefclockWriter {
public:
    explicit RecordingWriter(std::vector<RefclockSample>& sent) : m_sent(sent) {}
    bool send(const RefclockSample& sample, std::string&) override {
        m_sent.push_back(sample);
        return true;
    }
    std::string name() const override { return "TEST"; }

private:
    std::vector<RefclockSample>& m_sent;
};

// The trust rule judges the decoded time, which lands on the second however
// long the delay; the sample's true time is the second plus the delay, its
// receive time the tick's own.
TEST(SignalDelay, RefclockSamplesAreTheSecondPlusTheDelay) {
    constexpr int64_t kMinute = 1782863880;  // 2026-06-30 23:58:00 UTC, day 181
    WwvTime frame;
    frame.minute = 58;
    frame.hour = 23;
    frame.dayOfYear = 181;
    frame.year = 26;
    frame.minuteUtc = kMinute;
    frame.valid = true;
    frame.confidence = 2;

    std::vector<RefclockSample> sent;
    std::vector<std::unique_ptr<RefclockWriter>> writers;
    writers.push_back(std::make_unique<RecordingWriter>(sent));
    RefclockFeed feed(2, std::move(writers), SignalDelay(false, kFortCollins, 60.0, 0.5));

    TickReading reading;
    reading.tick = std::chrono::steady_clock::now();
    reading.utcAtTick = SystemInstant(std::chrono::seconds(kMinute + 61));
    reading.frame = frame;
    reading.onLockedLine = true;
    feed.onTick(reading);
    const ClockPair pair = readClockPair();
    feed.sendPending([](const std::string& reason) { FAIL() << reason; });

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].trueNs, (kMinute + 61) * kNs + 60'500'000);
    EXPECT_NEAR(static_cast<double>(sent[0].receiveNs),
                static_cast<double>(systemNsAt(reading.tick, pair)), 5e6);
}

}  // namespace
