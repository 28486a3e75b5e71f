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
#include "audio/iq_capture.h"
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
// many frames went missing before the next one kept, and pushing allocates
// nothing. Two channels (I and Q) stay paired: I carries the buffer's number,
// Q its negative.
TEST(CaptureRing, HandsOverInOrderAndCountsWhatItDrops) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        CaptureRing ring(8, channels);
        constexpr int kBuffers = 20000, kFrames = 512;
        std::atomic<bool> done{false};
        g_allocations = 0;
        std::thread audio([&] {
            float samples[2 * kFrames];
            g_counting = true;
            for (int b = 0; b < kBuffers; ++b) {
                for (int i = 0; i < kFrames * channels; ++i) {
                    samples[i] = static_cast<float>(i % channels == 0 ? b : -b);
                }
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
            const float lastValue = b->samples[kFrames * channels - 1];
            whole &= b->frames == kFrames && b->channels == channels &&
                     lastValue == (channels == 1 ? b->samples[0] : -b->samples[0]);
            // What was lost lies exactly between this buffer and the one before.
            ordered &= (b->samples[0] - last - 1) * kFrames == b->lostBefore;
            last = b->samples[0];
            seen += b->frames;
            ring.pop();
        }
        audio.join();
        EXPECT_TRUE(ordered);
        EXPECT_TRUE(whole);
        // Every frame up to the last buffer kept was either handed over or counted.
        EXPECT_EQ(seen + lost, (static_cast<int64_t>(last) + 1) * kFrames);
        EXPECT_EQ(g_allocations.load(), 0);
    }
}

// A slot holds 1024 samples: 1024 frames of one channel, 512 I/Q pairs. Frame
// i of the buffer is (i, -i), so any pair split or shifted shows.
TEST(CaptureRing, ALongBufferTakesSeveralSlotsWithTheirCaptureTimes) {
    struct Case {
        int channels;
        std::vector<int> frames;
    };
    const Case cases[] = {{1, {1024, 1024, 452}}, {2, {512, 512, 512, 512, 452}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels");
        CaptureRing ring(8, c.channels);
        std::vector<float> samples;
        for (int i = 0; i < 2500; ++i) {
            samples.push_back(static_cast<float>(i));
            if (c.channels == 2) samples.push_back(static_cast<float>(-i));
        }
        ring.restartClockAtNextBuffer();
        ASSERT_TRUE(ring.push(samples.data(), 2500, 1000.0, 9.0, 8.0, 7));
        int first = 0;
        for (size_t k = 0; k < c.frames.size(); ++k) {
            const CaptureBuffer* b = ring.front();
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->frames, c.frames[k]);
            EXPECT_DOUBLE_EQ(b->paAdcTime, 8.0 + first / 1000.0);
            EXPECT_EQ(b->clockRestart, k == 0);
            const int lastFrame = b->frames - 1;
            EXPECT_EQ(b->samples[0], static_cast<float>(first));
            EXPECT_EQ(b->samples[lastFrame * c.channels], static_cast<float>(first + lastFrame));
            if (c.channels == 2) {
                EXPECT_EQ(b->samples[2 * lastFrame + 1], static_cast<float>(-(first + lastFrame)));
            }
            first += b->frames;
            ring.pop();
        }
        EXPECT_EQ(ring.front(), nullptr);
    }
}

// The live I/Q path on the decoder's thread: pairs taken from a two-channel
// ring, lost frames as silence through the front end, demodulated and
// decoded, allocate nothing once constructed. Dated now, as for the live
// configuration.
TEST(AudioPath, IqFromTheRingAllocatesNothingOnceConstructed) {
    const int64_t minuteNowMs = platform::nowUtcSeconds() / 60 * 60 * 1000;
    wwvgen::Config cfg = cleanConfig(48000, 76, minuteNowMs - 12000);
    cfg.noiseRms = 0.01f;
    wwvgen::IqConfig carrier;
    carrier.carrierOffsetHz = 503;
    const std::vector<float> pairs = wwvgen::generateIq(cfg, carrier);

    CaptureRing ring(4, 2);
    IqCapture iq(48000, 500);
    DecoderOptions live;
    live.minCallbackConfidence = 1;
    WwvDecoder decoder(static_cast<float>(iq.audioRate()), live);
    long ticks = 0, frames = 0;
    decoder.m_onTick = [&ticks](double) { ++ticks; };
    decoder.m_onFrame = [&frames](const WwvTime&) { ++frames; };

    g_allocations = 0;
    g_counting = true;
    const size_t total = pairs.size() / 2;
    for (size_t at = 0; at < total; at += 512) {
        const int n = static_cast<int>(std::min<size_t>(512, total - at));
        ring.push(pairs.data() + 2 * at, n, 48000.0, 1.0, 0.5, 0);
        const CaptureBuffer* b = ring.front();
        if (at == 512 * 100) decoder.pushSamples(iq.audio(), iq.silence(b->frames));
        decoder.pushSamples(iq.audio(), iq.demodulate(b->samples, b->frames));
        ring.pop();
    }
    g_counting = false;

    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_TRUE(iq.front().locked());
    EXPECT_NEAR(iq.front().carrierErrorHz(), 3.0, 0.1);
    EXPECT_GT(ticks, 60);
    EXPECT_GT(frames, 0);
}

}  // namespace
