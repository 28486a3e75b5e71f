// The audio path allocates nothing: the capture ring's push runs on the
// real-time audio thread, where an allocation can block, and the decoder's
// thread must keep up with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "audio/capture_ring.h"
#include "audio/stream_clock.h"
#include "decoder_probe.h"
#include "allocation_counter.h"
#include "calendar.h"


namespace {

TEST(AudioPath, AllocatesNothingOnceConstructed) {
    // Dated now: the live configuration rejects frames a day away from the system clock.
    const int64_t minuteNowMs = platform::nowUtcSeconds() / 60 * 60 * 1000;
    wwvgen::Config cfg = cleanConfig(48000, 5 * 60 + 10, minuteNowMs);
    cfg.enableRealBroadcast();
    cfg.noiseRms = 0.05f;
    cfg.dropouts = {{100, 12}};
    const std::vector<float> audio = wwvgen::generate(cfg);

    // The live configuration: the plausibility test reads the system clock.
    DecoderOptions live;
    live.minCallbackConfidence = 1;
    WwvDecoder decoder(48000.0f, live);
    long ticks = 0, bits = 0, frames = 0;
    decoder.m_onTick = [&ticks](double) { ++ticks; };
    decoder.m_onBit = [&bits](int, int) { ++bits; };
    decoder.m_onFrame = [&frames](const WwvTime&) { ++frames; };

    g_allocations = 0;
    g_counting = true;
    for (size_t i = 0; i < audio.size(); i += 512) {
        decoder.pushSamples(audio.data() + i, static_cast<int>(std::min<size_t>(512, audio.size() - i)));
    }
    g_counting = false;

    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_GT(ticks, 250);
    EXPECT_GT(bits, 300);
    EXPECT_GT(frames, 0);  // the whole path ran, frame side included
}

// The decoder's thread stamps every buffer through the stream clock: its
// line is refitted ten times a second, over a fixed window, in place.
TEST(StreamClock, AllocatesNothingPerBuffer) {
    StreamClock clock(48000.0);
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
    g_allocations = 0;
    g_counting = true;
    for (int b = 0; b < 20000; ++b) {  // past the window, so that points are overwritten
        const double captured = b * 512 / 48000.0;
        const auto arrived = start + std::chrono::microseconds(static_cast<int64_t>((captured + 0.01) * 1e6));
        clock.onBuffer(arrived, 1e9 + captured + 0.01, 1e9 + captured, 512);
        clock.fit();
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
}

// The ring as the audio thread and the decoder's thread use it at once: every
// buffer arrives whole and in order, a full ring drops buffers and says how
// many samples went missing before the next one kept, and pushing allocates
// nothing.
TEST(CaptureRing, HandsOverInOrderAndCountsWhatItDrops) {
    CaptureRing ring(8);
    constexpr int kBuffers = 20000, kFrames = 512;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        float samples[kFrames];
        g_counting = true;
        for (int b = 0; b < kBuffers; ++b) {
            for (int i = 0; i < kFrames; ++i) samples[i] = static_cast<float>(b);
            ring.push(samples, kFrames, 48000.0, 1.0, 0.5 + b * kFrames / 48000.0, b);
        }
        g_counting = false;
        done = true;
    });
    int64_t seen = 0, lost = 0;
    float last = -1.0f;
    bool ordered = true, whole = true;
    while (!done || ring.front() != nullptr) {
        const CaptureBuffer* b = ring.front();
        if (b == nullptr) continue;
        lost += b->lostBefore;
        ordered &= b->samples[0] > last;
        whole &= b->frames == kFrames && b->samples[kFrames - 1] == b->samples[0];
        // What was lost lies exactly between this buffer and the one before.
        ordered &= (b->samples[0] - last - 1) * kFrames == b->lostBefore;
        last = b->samples[0];
        seen += b->frames;
        ring.pop();
    }
    audio.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(whole);
    // Every sample up to the last buffer kept was either handed over or counted.
    EXPECT_EQ(seen + lost, (static_cast<int64_t>(last) + 1) * kFrames);
    EXPECT_EQ(g_allocations.load(), 0);
}

TEST(CaptureRing, ALongBufferTakesSeveralSlotsWithTheirCaptureTimes) {
    CaptureRing ring(8);
    std::vector<float> samples(2500, 0.25f);
    ring.restartClockAtNextBuffer();
    ASSERT_TRUE(ring.push(samples.data(), 2500, 1000.0, 9.0, 8.0, 7));
    const int frames[] = {1024, 1024, 452};
    for (int k = 0; k < 3; ++k) {
        const CaptureBuffer* b = ring.front();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->frames, frames[k]);
        EXPECT_DOUBLE_EQ(b->paAdcTime, 8.0 + k * 1.024);
        EXPECT_EQ(b->clockRestart, k == 0);
        ring.pop();
    }
    EXPECT_EQ(ring.front(), nullptr);
}

}  // namespace
