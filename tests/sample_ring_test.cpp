// The sample ring: what goes in comes back by its place in the stream,
// around the ring's end and made sane, for as long as the ring holds it.
#include "decoder/sample_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

float valueOf(int64_t n) { return 0.5f + 0.001f * static_cast<float>(n % 1000); }

// Buffers of uneven lengths written ahead, arriving block by block, many
// times around a ring of 128: every sample read back by its index, and the
// newest ones as one run, whether they lie across the ring's end or not.
TEST(SampleRing, ReadsBackTheStreamAroundItsEnd) {
    SampleRing ring(100);
    ASSERT_EQ(ring.aheadRoom(), 32);
    const int lengths[] = {32, 7, 19, 1, 30, 25};
    int64_t written = 0;
    std::vector<float> buffer(32), spill(32);
    int crossings = 0;
    for (int round = 0; round < 60; ++round) {
        const int n = lengths[round % 6];
        for (int k = 0; k < n; ++k) buffer[k] = valueOf(written + k);
        ring.write(buffer.data(), n);
        written += n;
        for (int left = n; left > 0;) {
            const int block = std::min(left, 10);
            ring.arrive(block);
            left -= block;
            const int64_t arrived = ring.arrived();
            const float* newest = ring.newest(block, spill.data());
            crossings += newest == spill.data();
            for (int k = 0; k < block; ++k) {
                ASSERT_EQ(newest[k], valueOf(arrived - block + k)) << arrived;
            }
        }
        const int64_t oldest = std::max<int64_t>(0, written - 128);
        ASSERT_TRUE(ring.holds(oldest, static_cast<int>(written - oldest)));
        for (int64_t i = oldest; i < written; ++i) ASSERT_EQ(ring.at(i), valueOf(i)) << i;
    }
    EXPECT_GT(crossings, 0) << "no block lay across the ring's end";
}

TEST(SampleRing, HoldsOnlyWhatHasArrivedAndIsNotYetOverwritten) {
    SampleRing ring(100);
    std::vector<float> buffer(32, 0.25f);
    for (int k = 0; k < 5; ++k) {
        ring.write(buffer.data(), 32);
        ring.arrive(32);
    }
    ring.write(buffer.data(), 16);  // written ahead, not arrived
    const struct {
        const char* name;
        int64_t from;
        int count;
        bool held;
    } cases[] = {
        {"the newest arrived", 100, 60, true},
        {"one not yet arrived", 100, 61, false},
        {"the oldest the ring keeps", 176 - 128, 10, true},
        {"one the write ahead has overwritten", 176 - 129, 10, false},
        {"before the stream", -1, 10, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ring.holds(c.from, c.count), c.held) << c.name;
}

// One NaN or infinity would poison every level it reached for good, and
// denormals cost time: the ring keeps each sample as the detectors take it.
TEST(SampleRing, MakesEverySampleSane) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in, out;
    } cases[] = {
        {0.5f, 0.5f},        {-0.25f, -0.25f},   {0.0f, 0.0f},      {1e-40f, 0.0f},
        {inf, 1000.0f},      {-inf, -1000.0f},   {2000.0f, 1000.0f}, {-5000.0f, -1000.0f},
        {1000.0f, 1000.0f},  {1e-30f, 1e-30f},
    };
    SampleRing ring(16);
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.in);
    in.push_back(std::numeric_limits<float>::quiet_NaN());
    ring.write(in.data(), static_cast<int>(in.size()));
    ring.arrive(static_cast<int>(in.size()));
    for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(ring.at(k), cases[k].out) << cases[k].in;
    EXPECT_EQ(ring.at(static_cast<int64_t>(std::size(cases))), 0.0f) << "NaN";
}

}  // namespace
