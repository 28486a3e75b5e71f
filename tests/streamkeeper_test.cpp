// The rule that keeps the capture stream alive, driven with made-up instants:
// a failure is reported and the stream closed once, the attempts to reopen it
// come 1 s, 2 s, 4 s ... apart up to 30 s, one line each.
#include "audio/streamkeeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = StreamKeeper::Clock;

// A stream that fails when told and reopens after a number of refusals.
struct FakeStream {
    bool failed = false;
    int refusalsLeft = 0;
    int closes = 0;
    std::vector<double> attemptsAt;  // seconds after the start
    std::vector<std::string> lines;
    Clock::time_point start = Clock::time_point{} + 1000s;
    Clock::time_point now = start;

    void wire(StreamKeeper& keeper) {
        keeper.m_streamHealthy = [this](std::string& why) {
            why = "no audio for 5 s";
            return !failed;
        };
        keeper.m_closeStream = [this] { ++closes; };
        keeper.m_reopenStream = [this](std::string& error) {
            attemptsAt.push_back(std::chrono::duration<double>(now - start).count());
            if (refusalsLeft > 0) {
                --refusalsLeft;
                error = "no such device";
                return false;
            }
            failed = false;
            return true;
        };
        keeper.m_report = [this](const std::string& line) { lines.push_back(line); };
    }

    // Polls every 100 ms for `span`.
    void run(StreamKeeper& keeper, Clock::duration span) {
        for (const auto end = now + span; now < end; now += 100ms) keeper.poll(now);
    }
};

TEST(StreamKeeper, ReopensWithADoublingDelayCappedAtThirtySeconds) {
    StreamKeeper keeper;
    FakeStream stream;
    stream.wire(keeper);
    stream.run(keeper, 10s);
    EXPECT_TRUE(stream.lines.empty());

    stream.failed = true;
    stream.refusalsLeft = 7;
    stream.start = stream.now;
    stream.run(keeper, 200s);

    EXPECT_EQ(stream.closes, 1);
    EXPECT_TRUE(keeper.streamOpen());
    const std::vector<double> expected = {1, 3, 7, 15, 31, 61, 91, 121};
    ASSERT_EQ(stream.attemptsAt.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(stream.attemptsAt[i], expected[i], 0.11) << i;
    const std::vector<std::string> lines = {
        "Audio: input lost (no audio for 5 s); reopening in 1 s",
        "Audio: reopening failed (attempt 1: no such device); next attempt in 2 s",
        "Audio: reopening failed (attempt 2: no such device); next attempt in 4 s",
        "Audio: reopening failed (attempt 3: no such device); next attempt in 8 s",
        "Audio: reopening failed (attempt 4: no such device); next attempt in 16 s",
        "Audio: reopening failed (attempt 5: no such device); next attempt in 30 s",
        "Audio: reopening failed (attempt 6: no such device); next attempt in 30 s",
        "Audio: reopening failed (attempt 7: no such device); next attempt in 30 s",
        "Audio: input reopened (attempt 8)",
    };
    EXPECT_EQ(stream.lines, lines);
}

// A second failure starts the back-off from 1 s again.
TEST(StreamKeeper, ASecondLossStartsAgainFromOneSecond) {
    StreamKeeper keeper;
    FakeStream stream;
    stream.wire(keeper);
    stream.failed = true;
    stream.refusalsLeft = 2;
    stream.run(keeper, 20s);
    stream.failed = true;
    stream.start = stream.now;
    stream.attemptsAt.clear();
    stream.run(keeper, 5s);
    EXPECT_EQ(stream.closes, 2);
    ASSERT_EQ(stream.attemptsAt.size(), 1u);
    EXPECT_NEAR(stream.attemptsAt[0], 1.0, 0.11);
    EXPECT_EQ(stream.lines.back(), "Audio: input reopened (attempt 1)");
}

}  // namespace
