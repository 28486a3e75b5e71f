// The status file: its fields on a decoded recording, as a run goes from
// listening to a trusted time, and a rewrite that a reader never sees half
// done.
#include "output/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder_probe.h"
#include "modes/fulldecode.h"
#include "calendar.h"
#include "app/session.h"
#include "app/settings.h"

namespace {

using std::chrono::seconds;
using SystemPoint = std::chrono::system_clock::time_point;

// 2026-12-19 18:00:00.250 UTC, as the status file's own clock.
SystemPoint fixedWallClock() {
    return SystemPoint{std::chrono::milliseconds(1797703200250LL)};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The raw JSON value of `key` in the file's one-field-a-line text; "" when absent.
std::string valueOf(const std::string& json, const std::string& key) {
    const std::regex field("\n  \"" + key + "\": ([^\n]*?),?\n");
    std::smatch match;
    return std::regex_search(json, match, field) ? match[1].str() : "";
}

std::string isoSecond(long long utc) {
    platform::UtcFields f;
    platform::utcFieldsFromSeconds(utc, f);
    char text[64];
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02dZ\"", f.yearsSince1900 + 1900,
                  f.month + 1, f.dayOfMonth, f.hour, f.minute, f.second);
    return text;
}

bool isNumber(const std::string& value) {
    return std::regex_match(value, std::regex("-?[0-9]+(\\.[0-9]+)?"));
}

class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tirnwade-status-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/status.json";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_;
    std::string path_;
};

// A recording heard as the real-time file mode hears it: the file says
// "listening" before the first frame, "decided" once two agree, and then
// carries the decoded time, the station and the figures of the ticks.
TEST_F(StatusFileTest, FieldsOfADecodedRecording) {
    constexpr int kRate = 8000;
    wwvgen::Config cfg = cleanConfig(kRate, 3 * 60 + 5);
    cfg.clockPpm = 20;
    cfg.noiseRms = 0.02f;
    const std::vector<float> audio = wwvgen::generate(cfg);

    Settings settings;
    settings.minConfidence = 2;
    Session session;
    WwvDecoder decoder(static_cast<float>(kRate), recordingOptions());
    const PublishedDecoder published(session, decoder);
    decoder.m_onBit = [&session](int value, int) { session.recordSymbol(value); };
    StatusFile file(path_, fixedWallClock);
    FullDecodeDisplay display(settings, file);

    display.drawFirst();
    const std::string first = readFile(path_);
    EXPECT_EQ(valueOf(first, "state"), "\"listening\"");
    EXPECT_EQ(valueOf(first, "time"), "null");
    EXPECT_EQ(valueOf(first, "offset_ms"), "null");

    std::vector<std::string> states;
    for (size_t at = 0; at < audio.size(); at += kRate) {
        const size_t n = std::min(audio.size() - at, static_cast<size_t>(kRate));
        decoder.pushSamples(audio.data() + at, static_cast<int>(n));
        const DecoderStatus decoded = session.decoderStatus();
        display.refresh(decoded, [&decoder](bool) { return decoder.currentUtcPoint(); });
        const std::string json = readFile(path_);
        const std::string state = valueOf(json, "state");
        if (!states.empty() && states.back() == state) continue;
        states.push_back(state);
        // Written at the change, with the time it trusts from then on.
        if (state == "\"decided\"") {
            EXPECT_EQ(valueOf(json, "time"), isoSecond(decoded.utc));
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"\"listening\"", "\"locked\"", "\"decided\""}));

    // The end of the run writes the last state whatever the minute.
    display.finish();
    const DecoderStatus decoded = session.decoderStatus();
    const std::string json = readFile(path_);
    SCOPED_TRACE(json);
    EXPECT_EQ(json.substr(0, 2), "{\n");
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
    EXPECT_EQ(valueOf(json, "mode"), "\"full-decode\"");
    EXPECT_EQ(valueOf(json, "station"), "\"WWV\"");
    EXPECT_EQ(valueOf(json, "band_khz"), "10000");
    EXPECT_EQ(valueOf(json, "layout"), "\"classic\"");
    // The last refresh's second, on the recording's day.
    EXPECT_EQ(valueOf(json, "time"), isoSecond(decoded.utc));
    EXPECT_EQ(valueOf(json, "time").substr(0, 18), "\"2026-12-14T12:03:");
    EXPECT_EQ(valueOf(json, "confidence"), std::to_string(decoded.frame.confidence));
    EXPECT_EQ(valueOf(json, "confidence_needed"), "2");
    // The recording's day lies days before the system clock.
    EXPECT_TRUE(isNumber(valueOf(json, "offset_ms")));
    EXPECT_LT(std::stod(valueOf(json, "offset_ms")), -86400e3);
    EXPECT_TRUE(isNumber(valueOf(json, "second_error_ms")));
    EXPECT_LT(std::stod(valueOf(json, "second_error_ms")), 0.1);
    // The tick (0.5, power 0.125) over noise of RMS 0.02 in 100 Hz of 4 kHz:
    // 0.125 / (0.02^2 * 100 / 4000) is 41 dB.
    ASSERT_TRUE(isNumber(valueOf(json, "tick_snr_db")));
    EXPECT_NEAR(std::stod(valueOf(json, "tick_snr_db")), 41.0, 2.0);
    EXPECT_NEAR(std::stod(valueOf(json, "card_ppm")), 20.0, 1.0);
    EXPECT_EQ(valueOf(json, "refclock_samples"), "null");
    EXPECT_EQ(valueOf(json, "clock_set"), "false");
    EXPECT_EQ(valueOf(json, "written"), "\"2026-12-19T18:00:00.250Z\"");

    // A lost time keeps the last trusted one, and says so at once.
    DecoderStatus lost;
    display.refresh(lost, nullptr);
    const std::string after = readFile(path_);
    EXPECT_EQ(valueOf(after, "state"), "\"listening\"");
    EXPECT_EQ(valueOf(after, "time"), valueOf(json, "time"));
}

// Tick-sync has no frame: its state is the ticks', and its time the minute
// they found.
TEST(StatusJson, TheStatesOfTickSync) {
    const long long kMinute = 1797252900;  // 2026-12-14 12:55:00 UTC
    TickSnap counting;
    counting.anchored = true;
    counting.tickCount = 12;
    TickSnap found = counting;
    found.minuteFound = true;
    found.targetUtc = kMinute;
    TickSnap set = found;
    set.clockSet = true;
    struct Case {
        const char* name;
        TickSnap ticks;
        long long lastTrusted;
        const char* state;
        const char* time;
        const char* clockSet;
    } cases[] = {
        {"no ticks", TickSnap{}, 0, "\"listening\"", "null", "false"},
        {"ticks counted", counting, 0, "\"locked\"", "null", "false"},
        {"minute found", found, kMinute, "\"decided\"", "\"2026-12-14T12:55:00Z\"", "false"},
        {"clock set", set, kMinute, "\"decided\"", "\"2026-12-14T12:55:00Z\"", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status;
        status.mode = Status::Mode::TickSync;
        status.freqKhz = 5000;
        status.ticks = c.ticks;
        status.decoder.station = "WWVH";
        const std::string json = formatStatusJson(status, c.lastTrusted, fixedWallClock());
        EXPECT_EQ(valueOf(json, "mode"), "\"tick-sync\"");
        EXPECT_EQ(valueOf(json, "state"), c.state);
        EXPECT_EQ(valueOf(json, "station"), "\"WWVH\"");
        EXPECT_EQ(valueOf(json, "band_khz"), "5000");
        EXPECT_EQ(valueOf(json, "layout"), "null");  // tick-sync reads no frame
        EXPECT_EQ(valueOf(json, "time"), c.time);
        EXPECT_EQ(valueOf(json, "offset_ms"), "null");
        EXPECT_EQ(valueOf(json, "clock_set"), c.clockSet);
    }
}

// Between two changes the file is rewritten once a minute, not at every refresh.
TEST_F(StatusFileTest, RewrittenOnceAMinuteWithoutAChange) {
    static int writes;  // the file's clock is read once a write
    writes = 0;
    StatusFile file(path_, [] {
        ++writes;
        return fixedWallClock();
    });
    Status status;
    status.now = std::chrono::steady_clock::time_point{} + seconds(1000);
    file.opening(status);
    for (int s = 1; s <= 120; ++s) {
        status.now += seconds(1);
        file.refreshed(status, false);
    }
    EXPECT_EQ(writes, 3);  // the start, a minute later, two minutes later
    file.refreshed(status, true);
    EXPECT_EQ(writes, 4);
}

// A monitor reads the file while the run rewrites it: every read is one
// whole file, never an empty or a partial one.
TEST_F(StatusFileTest, AReaderNeverSeesAPartialFile) {
    Status status;
    StatusFile file(path_);
    file.opening(status);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            status.decoder.utc = 1797703200 + i;  // a new state each time: a longer file
            status.decoder.frame.confidence = i;
            status.minConfidence = 1;
            file.refreshed(status, true);
        }
        writing = false;
    });
    int reads = 0;
    int partial = 0;
    while (writing) {
        const std::string json = readFile(path_);
        ++reads;
        const bool whole = json.size() > 4 && json.compare(0, 2, "{\n") == 0 &&
                           json.compare(json.size() - 2, 2, "}\n") == 0 &&
                           !valueOf(json, "written").empty();
        if (!whole) ++partial;
    }
    writer.join();
    EXPECT_GT(reads, 10);
    EXPECT_EQ(partial, 0);
    // Nothing but the file is left in its folder.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::vector<std::string>{"status.json"}));
}

// Under a service's umask of 077 the status is still readable by a monitor
// that runs as another user, as the file is meant for it.
TEST_F(StatusFileTest, ReadableByEveryoneWhateverTheUmask) {
    const mode_t before = umask(077);
    {
        StatusFile file(path_, fixedWallClock);
        file.opening(Status{});
    }
    umask(before);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
