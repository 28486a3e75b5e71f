// The audio path allocates nothing: pushSamples runs on the real-time audio
// thread, where an allocation can block.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "decoder_probe.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* countedAllocation(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(AudioPath, AllocatesNothingOnceConstructed) {
    wwvgen::Config cfg = cleanConfig(48000, 5 * 60 + 10);
    cfg.enableRealBroadcast();
    cfg.noiseRms = 0.05f;
    cfg.dropouts = {{100, 12}};
    const std::vector<float> audio = wwvgen::generate(cfg);

    // The live configuration: the plausibility test reads the system clock.
    DecoderOptions live;
    live.minCallbackConfidence = 1;
    WwvDecoder decoder(48000.0f, live);
    long ticks = 0, bits = 0, frames = 0;
    decoder.m_onTick = [&ticks](int64_t) { ++ticks; };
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

}  // namespace
