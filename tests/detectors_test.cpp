// The single-frequency detectors and the I/Q offset.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <vector>

#include "goertzel.h"
#include "decoder/wwvdecoder.h"

namespace {

// The phase is worked out in double from the index each time, so no rounding error builds up along
// a run. Every tone starts at phase zero on its first sample.
std::vector<float> sine(float freq, float amplitude, int n, float rate) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * i / rate));
    }
    return x;
}

TEST(Goertzel, MeasuresTonePowerIndependentOfLength) {
    const std::vector<float> tick = sine(1000.0f, 1.0f, 480, 48000.0f);
    // The detector gives the squared magnitude of the mean phasor, so a sine of amplitude A on a
    // whole number of cycles reads (A/2)^2, here 0.25. These 480 samples hold ten cycles of 1000
    // Hz and one of 100 Hz, so the 100 Hz detector sees nothing of the tick.
    EXPECT_NEAR(tones::goertzel(tick.data(), 480, 1000.0f, 48000.0f), 0.25f, 1e-5f);
    EXPECT_LT(tones::goertzel(tick.data(), 480, 100.0f, 48000.0f), 1e-4f);

    const std::vector<float> sub = sine(100.0f, 0.5f, 9600, 48000.0f);
    // Multiplying by the length turns the mean back into a window sum: (0.5/2)^2 = 0.0625, times
    // 9600 samples, is 600.
    const float window = tones::goertzel(sub.data(), 9600, 100.0f, 48000.0f) * 9600.0f;
    // Single-precision accumulation over 9600 samples loses about a hundredth of a percent.
    EXPECT_NEAR(window, 600.0f, 0.15f);
}

TEST(Goertzel, ComplexResponseHasTheSquareRootOfThePower) {
    const std::vector<float> tick = sine(1000.0f, 1.0f, 480, 48000.0f);
    const std::complex<float> z = tones::goertzelComplex(tick.data(), 480, 1000.0f, 48000.0f);
    EXPECT_NEAR(std::abs(z), 0.5f, 1e-5f);
    // 333 samples hold about 18.3 cycles of 440 Hz, so the two forms must agree off whole cycles
    // too.
    const std::vector<float> odd = sine(440.0f, 0.3f, 333, 8000.0f);
    const float power = tones::goertzel(odd.data(), 333, 440.0f, 8000.0f);
    EXPECT_NEAR(std::norm(tones::goertzelComplex(odd.data(), 333, 440.0f, 8000.0f)), power,
                power * 1e-4f);
}

// The block detectors' dot products measure what the recurrence measures,
// at any length (the vector part and the tail) and off the bin centres.
TEST(ReferencePower, MeasuresWhatTheRecurrenceMeasures) {
    const struct {
        float freq, rate;
        int n;
    } cases[] = {{1000.0f, 48000.0f, 480}, {1200.0f, 44100.0f, 441}, {100.0f, 22050.0f, 220},
                 {1500.0f, 8000.0f, 80}, {1000.0f, 8000.0f, 7}};
    for (const auto& c : cases) {
        // The stronger tone lies 37 Hz off the detector and the weaker one right on it, so leakage
        // and signal are mixed in the value compared.
        std::vector<float> x = sine(c.freq + 37.0f, 0.4f, c.n, c.rate);
        const std::vector<float> tone = sine(c.freq, 0.2f, c.n, c.rate);
        for (int i = 0; i < c.n; ++i) x[i] += tone[i];
        std::vector<float> cosine(c.n), sineTable(c.n);
        for (int i = 0; i < c.n; ++i) {
            cosine[i] = static_cast<float>(std::cos(2.0 * M_PI * c.freq * i / c.rate));
            sineTable[i] = static_cast<float>(std::sin(2.0 * M_PI * c.freq * i / c.rate));
        }
        const float recurrence = tones::goertzel(x.data(), c.n, c.freq, c.rate);
        EXPECT_NEAR(tones::referencePower(x.data(), c.n, cosine.data(), sineTable.data()),
                    recurrence, 1e-4f * recurrence + 1e-9f)
            << c.freq << " Hz, " << c.n << " samples";
    }
}

// A tick split across two blocks, at rates whose block is no whole number of
// carrier cycles: the blocks' phasors add up to the detection of both blocks
// at once, and each block's power is still its own.
TEST(BlockPhasors, AddUpToTheDetectionOfTheWholeRun) {
    for (const float rate : {48000.0f, 22050.0f, 11025.0f}) {
        // The front end carries its phase reference from one block to the next, without which the
        // phasors would not add up. Each rate therefore needs a fresh one, fed its blocks in
        // order.
        ToneFrontEnd front(rate, static_cast<int>(rate / 100.0f));
        const int n = static_cast<int>(rate / 100.0f);
        std::vector<float> x(6 * static_cast<size_t>(n), 0.0f);
        const std::vector<float> tick = sine(1000.0f, 0.8f, n / 2, rate);
        // The tick is half a block long and starts a quarter block before block 4: at 48000 Hz it
        // fills samples 1800 to 2039, with the edge at 1920.
        std::copy(tick.begin(), tick.end(), x.begin() + 4 * n - n / 4);
        const std::vector<float> sub = sine(100.0f, 0.3f, 6 * n, rate);
        for (size_t i = 0; i < x.size(); ++i) x[i] += sub[i];

        std::complex<float> tickSum, subSum;
        for (int b = 0; b < 6; ++b) {
            const StationPowers p = front.measure(x.data() + b * n);
            EXPECT_NEAR(std::norm(p.phasor[0]), p.tick[0], 1e-4f * p.tick[0] + 1e-9f);
            // Each phasor is a mean over its own block, so the sum over blocks 3 to 5 is divided
            // by 3 to match one detection of 3n samples. The subcarrier's phasor comes after the
            // stations' own, at index kStations.
            if (b >= 3) tickSum += p.phasor[0];
            subSum += p.phasor[kStations];
        }
        // This only scales the tolerance. At 48000 Hz it is (0.4/4)^2 = 0.01, as the tick fills a
        // quarter of the two blocks; over three blocks the same tick reads about 0.0044.
        const float twoBlocks = tones::goertzel(x.data() + 3 * n, 2 * n, 1000.0f, rate);
        EXPECT_NEAR(std::norm(tickSum / 3.0f), tones::goertzel(x.data() + 3 * n, 3 * n, 1000.0f, rate),
                    1e-3f * twoBlocks)
            << rate;
        // 0.0225 is the subcarrier's own power, (0.3/2)^2.
        EXPECT_NEAR(std::norm(subSum / 6.0f), tones::goertzel(x.data(), 6 * n, 100.0f, rate),
                    1e-3f * 0.0225f)
            << rate;
    }
}

// The window across a block's leading edge (the previous block's second
// half and this block's first) measures what a detector over those samples
// measures; so does every block, with either width of vector instructions.
TEST(BlockPhasors, TheWindowAcrossTheEdgeHoldsATickSplitByIt) {
    for (const float rate : {48000.0f, 44100.0f, 8000.0f}) {
        for (const VectorWidth width : {VectorWidth::Baseline, VectorWidth::Widest}) {
            const int n = static_cast<int>(rate / 100.0f);
            ToneFrontEnd front(rate, n, width);
            std::vector<float> x(4 * static_cast<size_t>(n), 0.0f);
            const std::vector<float> tick = sine(1200.0f, 0.5f, n / 2, rate);
            std::copy(tick.begin(), tick.end(), x.begin() + 2 * n - n / 4);  // half in each block
            const std::vector<float> sub = sine(100.0f, 0.2f, 4 * n, rate);
            for (size_t i = 0; i < x.size(); ++i) x[i] += sub[i];

            // The tick ends within block 2, so the fourth block need not be measured.
            for (int b = 0; b < 3; ++b) {
                const StationPowers p = front.measure(x.data() + b * n);
                const float own = tones::goertzel(x.data() + b * n, n, 1200.0f, rate);
                EXPECT_NEAR(p.tick[1], own, 1e-4f * own + 1e-9f) << rate << " block " << b;
                if (b == 0) continue;
                // For an odd block the larger half comes from the previous block: with n = 441 the
                // window takes 221 samples before the edge and 220 after it. At 48000 Hz it holds
                // the whole tick and reads about 0.0156, where either block alone reads 0.0039.
                const int edge = b * n - (n - n / 2);
                const float across = tones::goertzel(x.data() + edge, n, 1200.0f, rate);
                EXPECT_NEAR(p.tickAcrossEdge[1], across, 1e-4f * across + 1e-9f) << rate << " block " << b;
            }
        }
    }
}

TEST(SampleRange, OnlyZeroAndMagnitudesWithinTheRangePass) {
    // Both limits are inclusive and apply to the magnitude. Zero of either sign passes although it
    // lies below the lower limit, while denormals, NaN and infinities fail.
    const struct {
        float sample;
        bool within;
    } cases[] = {{0.0f, true},        {-0.0f, true},     {0.5f, true},
                 {-1000.0f, true},    {1e-30f, true},    {1000.5f, false},
                 {-2e6f, false},      {1e-31f, false},   {-1e-40f, false},
                 {NAN, false},        {-NAN, false},     {INFINITY, false},
                 {-INFINITY, false}};
    for (const auto& c : cases) {
        // In the parts read 32 and eight at a time, and in the tail.
        for (const int at : {0, 13, 35, 40}) {
            // The other 40 samples pass, so the result hangs on the one at this position.
            std::vector<float> x(41, 0.25f);
            x[at] = c.sample;
            EXPECT_EQ(tones::allWithin(x.data(), 41, 1e-30f, 1000.0f), c.within) << c.sample << " at " << at;
            // The filler differs from every sample, so one left uncopied would show.
            std::vector<float> copy(41, 7.0f);
            EXPECT_EQ(tones::copyWithin(x.data(), 41, copy.data(), 1e-30f, 1000.0f), c.within)
                << c.sample << " at " << at;
            // The copy must be complete even when the check fails. Bytes are compared because NaN
            // never equals itself and -0.0 equals 0.0.
            EXPECT_EQ(std::memcmp(copy.data(), x.data(), sizeof(float) * x.size()), 0);
        }
    }
}

TEST(Goertzel, SilenceAndEmptyRunsGiveZero) {
    const std::vector<float> zeros(480, 0.0f);
    EXPECT_EQ(tones::goertzel(zeros.data(), 480, 1000.0f, 48000.0f), 0.0f);
    EXPECT_EQ(tones::goertzelComplex(zeros.data(), 480, 1000.0f, 48000.0f),
              std::complex<float>(0.0f, 0.0f));
    // A mean over no samples must come out as exactly 0, not as NaN from a division by zero.
    EXPECT_EQ(tones::goertzel(zeros.data(), 0, 1000.0f, 48000.0f), 0.0f);
    // With a count of zero or less the pointer must not be read, so null is allowed.
    EXPECT_EQ(tones::goertzel(nullptr, -3, 1000.0f, 48000.0f), 0.0f);
    EXPECT_EQ(tones::goertzelComplex(nullptr, 0, 1000.0f, 48000.0f),
              std::complex<float>(0.0f, 0.0f));
}

TEST(IqOffset, MovesBothDetectorsUp) {
    WwvDecoder decoder(48000.0f);
    EXPECT_EQ(decoder.tickHz(), 1000.0f);
    EXPECT_EQ(decoder.subcarrierHz(), 100.0f);
    decoder.setIqOffset(500.0f);
    EXPECT_EQ(decoder.tickHz(), 1500.0f);
    EXPECT_EQ(decoder.subcarrierHz(), 600.0f);

    const std::vector<float> shifted = sine(1500.0f, 1.0f, 480, 48000.0f);
    const std::vector<float> plain = sine(1000.0f, 1.0f, 480, 48000.0f);
    // The offset is added to both frequencies, and the tick detector is then tried at the one the
    // decoder reports. In 480 samples the tones make 15 and 10 whole cycles, so the unshifted one
    // reads almost nothing.
    EXPECT_NEAR(tones::goertzel(shifted.data(), 480, decoder.tickHz(), 48000.0f), 0.25f, 1e-5f);
    EXPECT_LT(tones::goertzel(plain.data(), 480, decoder.tickHz(), 48000.0f), 1e-4f);
}

}  // namespace
