// WWV as this decoder reads it.
//
// One second, in 10 ms blocks counted from the block in which the tick was
// detected (s = 0). The 1 kHz tick is a 5 ms burst at the start of the second;
// the 100 Hz subcarrier carries a pulse of 200 ms (binary 0), 500 ms (binary 1)
// or 800 ms (position marker):
//
//   s:   0   3          23           53           83      92    98  95..106
//        |tick|  early   |   middle   |    late    |close | quiet |  next tick
//   ms:  0  30         230          530          830     920  980
//        ^^^^ 100 Hz blanked around the tick
//        [== 0: 200 ms ==]
//        [======= 1: 500 ms =========]
//        [============= 2: 800 ms ================]
//
//   - early window: blocks 3..22, middle 23..52, late 53..82; at s = 83 the
//     three windows are measured and the second becomes one symbol;
//   - quiet window: blocks 92..97, the subcarrier's resting level, updated at 98;
//   - a new tick is accepted from s = 95; none by the time-out (100..106) and
//     one is assumed exactly 100 blocks after the last (the flywheel).
//
// Symbols: 0, 1, 2 (marker), 3 (no usable signal or a skipped second).
//
// The minute frame, one symbol per second; position 0 starts the minute:
//
//   pos  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19
//        M m40 m20 m10 x m8 m4 m2 m1 M  x  x h20 h10 x h8 h4 h2 h1 M
//   pos 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39
//        x  x d200 d100 x d80 d40 d20 d10 M d8 d4 d2 d1 x  x  x  x  s+ M
//   pos 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59
//       u.8 u.4 u.2 u.1 x y8 y4 y2 y1 M Y8 Y4 Y2 Y1 x dst2 dst1 L x M
//
//   M marker (each of 0..49 may sit one position late), x stray-marker check,
//   m minute, h hour, d day of year, s+ DUT1 sign (1 = positive), u DUT1
//   magnitude in seconds, y/Y year tens/units digit, dst status, L leap-second
//   warning. Position 59 is the marker that closes the minute.
#include "wwvdecoder.h"

#include <algorithm>
#include <cmath>

#include "platform/calendar.h"

namespace {

using std::chrono::nanoseconds;

constexpr long long kBlockNs = 10'000'000;
constexpr int kWarmupBlocks = 199;
constexpr int kHistory = 120;
constexpr int kFrameLength = 60;
constexpr float kTwoPi = 6.2831855f;

constexpr int kDaysLeap[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kDaysNorm[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Positions that must not hold a marker; 10 and 20 are exempt when the marker
// before them came late.
constexpr int kStrayPositions[] = {4, 10, 11, 14, 20, 21, 24, 34, 35, 36, 37, 44, 54, 58};

// Positions that carry a bit of a field: minute, hour, day of year, DUT1,
// year, daylight-saving status, leap-second warning.
constexpr int kFieldPositions[] = {1,  2,  3,  5,  6,  7,  8,  12, 13, 15, 16, 17, 18,
                                   22, 23, 25, 26, 27, 28, 30, 31, 32, 33, 38, 40, 41,
                                   42, 43, 45, 46, 47, 48, 50, 51, 52, 53, 55, 56, 57};

// Unix seconds of second 0 of a frame's minute. A day beyond the year's length
// walks to month index 12, which the conversion carries into the next January.
long long minuteUnixSeconds(int minute, int hour, int dayOfYear, int year) {
    const int* table = platform::isLeapYear(2000 + year) ? kDaysLeap : kDaysNorm;
    int day = dayOfYear;
    int month = 0;
    while (month < 12 && day > table[month]) {
        day -= table[month];
        ++month;
    }
    platform::UtcFields fields;
    fields.minute = minute;
    fields.hour = hour;
    fields.dayOfMonth = day;
    fields.month = month;
    fields.yearsSince1900 = year + 100;
    return platform::utcSecondsFromFields(fields);
}

long long p0UnixTime(const WwvTime& f) {
    return minuteUnixSeconds(f.minute, f.hour, f.dayOfYear, f.year);
}

int widthOf(int symbol) {
    switch (symbol) {
        case 0: return 200;
        case 1: return 500;
        case 2: return 800;
        default: return 0;
    }
}

// Fields of one window, as read before any test of their values.
struct FrameFields {
    int minuteTens, minuteUnits, hourTens, hourUnits;
    int dayOfYear, yearTens, yearUnits;
};

}  // namespace

char digitChar(const DigitTracker& tracker) {
    return (tracker.value >= 0 && tracker.stableCount >= 3) ? static_cast<char>('0' + tracker.value)
                                                            : '-';
}

// ---------------------------------------------------------------- intake

WwvDecoder::WwvDecoder(float sampleRate)
    : m_sampleRate(sampleRate),
      // Rates below 100 Hz would give an empty block; one sample is the floor.
      m_blockSize(std::max(1, static_cast<int>(static_cast<float>(sampleRate * 0.01f)))),
      m_block(m_blockSize, 0.0f),
      m_blockFill(0),
      m_blockCount(0),
      m_tickLevel(0.0f),
      m_tickFloor(1.0f),
      m_lastTickBlock(0),
      m_lastTickTime(std::chrono::steady_clock::now()),
      m_signalQuality(0.0f),
      m_subFloor(0.001f),
      m_tickProfile{},
      m_timeoutHistory{},
      m_timeoutHead(0),
      m_tickTimeout(0),
      m_winEarly(20 * m_blockSize, 0.0f),
      m_winMid(30 * m_blockSize, 0.0f),
      m_winLate(30 * m_blockSize, 0.0f),
      m_winQuiet(6 * m_blockSize, 0.0f),
      m_fillEarly(0),
      m_fillMid(0),
      m_fillLate(0),
      m_fillQuiet(0),
      m_quietLevel(1e-5f),
      m_bits{},
      m_bitTimes{},
      m_bitHead(0),
      m_bitCount(0),
      m_lastFrame(),
      m_timeBase(std::chrono::steady_clock::now()),
      m_frameTime(),
      m_haveFrame(false),
      m_refFrameTime(),
      m_refFrameUtc(0),
      m_consecutive(0),
      m_checkSystemClock(true),
      m_minCallbackConfidence(2),
      m_digits(),
      m_tickFreq(1000.0f),
      m_subFreq(100.0f) {}

WwvDecoder::~WwvDecoder() = default;

void WwvDecoder::pushSamples(const float* samples, int count) {
    if (count <= 0 || samples == nullptr) return;
    while (count > 0) {
        const int take = std::min(count, m_blockSize - m_blockFill);
        std::copy(samples, samples + take, m_block.begin() + m_blockFill);
        m_blockFill += take;
        samples += take;
        count -= take;
        if (m_blockFill == m_blockSize) {
            processBlock(m_block.data());
            m_blockFill = 0;
        }
    }
}

// ---------------------------------------------------------------- detectors

namespace {

float goertzelCoefficient(float freq, float sampleRate, int n) {
    const float k = (freq / sampleRate) * static_cast<float>(n);
    return 2.0f * std::cos(kTwoPi * k / static_cast<float>(n));
}

// One Goertzel recurrence. Several chains stepped side by side let the CPU
// overlap their dependent operations, while each keeps exactly the
// arithmetic of a single run.
struct GoertzelChain {
    float c;
    float s1 = 0.0f;
    float s2 = 0.0f;

    void step(float v) {
        const float s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    void run(const float* x, int from, int to) {
        for (int i = from; i < to; ++i) step(x[i]);
    }
    float power(int n) const {
        const float nn = static_cast<float>(n) * static_cast<float>(n);
        return (s1 * s1 + s2 * s2 - c * s1 * s2) / nn;
    }
};

}  // namespace

float WwvDecoder::goertzel(const float* x, int n, float freq, float sampleRate) {
    if (n <= 0) return 0.0f;
    GoertzelChain chain{goertzelCoefficient(freq, sampleRate, n)};
    chain.run(x, 0, n);
    return chain.power(n);
}

void WwvDecoder::goertzelPair(const float* x, int n, float freqA, float freqB, float sampleRate,
                              float& powerA, float& powerB) {
    if (n <= 0) {
        powerA = powerB = 0.0f;
        return;
    }
    GoertzelChain a{goertzelCoefficient(freqA, sampleRate, n)};
    GoertzelChain b{goertzelCoefficient(freqB, sampleRate, n)};
    for (int i = 0; i < n; ++i) {
        a.step(x[i]);
        b.step(x[i]);
    }
    powerA = a.power(n);
    powerB = b.power(n);
}

std::complex<float> WwvDecoder::goertzelComplex(const float* x, int n, float freq,
                                                float sampleRate) {
    if (n <= 0) return {0.0f, 0.0f};
    const float k = (freq / sampleRate) * static_cast<float>(n);
    const float omega = kTwoPi * k / static_cast<float>(n);
    const float cosw = std::cos(omega);
    const float sinw = std::sin(omega);
    const float c = 2.0f * cosw;
    float s1 = 0.0f, s2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const float fn = static_cast<float>(n);
    return {(cosw * s1 - s2) / fn, (sinw * s1) / fn};
}

void WwvDecoder::setIqOffset(float hz) {
    m_tickFreq = 1000.0f + hz;
    m_subFreq = 100.0f + hz;
}

// ---------------------------------------------------------------- blocks and ticks

WwvDecoder::SteadyTime WwvDecoder::blockTime(int blockNumber) const {
    return m_timeBase + nanoseconds(static_cast<long long>(blockNumber) * kBlockNs);
}

void WwvDecoder::processBlock(const float* block) {
    const int b = ++m_blockCount;
    const int slot = (b - 1) % 100;
    float tickPower = 0.0f, subPower = 0.0f;
    updateLevels(block, b, tickPower, subPower);
    if (b <= kWarmupBlocks) return;

    int s = b - m_lastTickBlock;
    const bool tick = tickPower > 15.0f * m_tickFloor && subPower < 10.0f * m_subFloor && s >= 95;
    if (tick) {
        acceptTick(b, slot);
        s = 0;
    } else if (m_lastTickBlock > 0) {
        const int timeout = m_tickTimeout <= 0 ? 106 : m_tickTimeout;
        if (s == timeout) {
            // Flywheel: the overdue tick is placed exactly 100 blocks after the last.
            const int k = timeout - 100;
            m_fillEarly = m_fillMid = m_fillLate = m_fillQuiet = 0;
            m_lastTickBlock = b - k;
            m_lastTickTime = blockTime(b) - nanoseconds(k * kBlockNs);
            s = k;
        }
    }
    dispatchWindows(block, s);
}

void WwvDecoder::updateLevels(const float* block, int b, float& tickPower, float& subPower) {
    goertzelPair(block, m_blockSize, m_tickFreq, m_subFreq, m_sampleRate, tickPower, subPower);
    m_tickLevel = 0.5f * m_tickLevel + 0.5f * tickPower;
    if (m_tickLevel < 1.5f * m_tickFloor) {
        const bool warming = b <= kWarmupBlocks;
        const float a = warming ? 0.9f : 0.99f;
        const float w = warming ? 0.1f : 0.01f;
        m_tickFloor = a * m_tickFloor + w * m_tickLevel;
    } else {
        m_tickFloor = 0.9999f * m_tickFloor + 0.0001f * m_tickLevel;
    }
    m_tickFloor = std::max(m_tickFloor, 1e-12f);

    const float r = m_tickLevel / m_tickFloor;
    m_signalQuality = r > 1.0f ? 1.0f - 1.0f / r : 0.0f;

    float& profile = m_tickProfile[(b - 1) % 100];
    profile = 0.9f * profile + 0.1f * tickPower;

    if (subPower < 3.0f * m_subFloor) {
        m_subFloor = 0.995f * m_subFloor + 0.005f * subPower;
    } else {
        m_subFloor = 0.9999f * m_subFloor + 0.0001f * subPower;
    }
    m_subFloor = std::max(m_subFloor, 1e-12f);
}

void WwvDecoder::acceptTick(int b, int slot) {
    const SteadyTime tb = blockTime(b);
    m_lastTickBlock = b;
    m_lastTickTime = tb;
    m_fillEarly = m_fillMid = m_fillLate = m_fillQuiet = 0;
    if (m_onTick) m_onTick(tb);

    m_timeoutHistory[m_timeoutHead] = timeoutEstimate(slot);
    m_timeoutHead = (m_timeoutHead + 1) % 3;
    int sorted[3] = {m_timeoutHistory[0], m_timeoutHistory[1], m_timeoutHistory[2]};
    std::sort(sorted, sorted + 3);
    m_tickTimeout = sorted[1];
}

// How long to wait for the next tick before assuming it, from where the tick
// profile's peak slot lies relative to this tick's slot. A sound card's clock
// makes the ticks drift slowly across the block grid; while a tick straddles
// two blocks the peak can sit a block or more after the detecting block, and
// a time-out of 100 would then assume the tick before the real one arrives
// and lose the ticks for good. So a peak up to 6 blocks ahead still waits the
// full 106 blocks.
int WwvDecoder::timeoutEstimate(int slot) const {
    int peak = 0;
    for (int i = 1; i < 100; ++i) {
        if (m_tickProfile[i] > m_tickProfile[peak]) peak = i;
    }
    const int d = ((peak - slot) % 100 + 100) % 100;
    if (d <= 6) return 106;
    if (d >= 94) return d + 6;
    return 100;
}

void WwvDecoder::dispatchWindows(const float* block, int s) {
    const int n = m_blockSize;
    auto append = [&](std::vector<float>& window, int& fill) {
        std::copy(block, block + n, window.begin() + fill);
        fill += n;
    };
    if (s >= 3 && s <= 22) {
        append(m_winEarly, m_fillEarly);
    } else if (s >= 23 && s <= 52) {
        append(m_winMid, m_fillMid);
    } else if (s >= 53 && s <= 82) {
        append(m_winLate, m_fillLate);
    } else if (s == 83) {
        onWindowClose(m_lastTickTime);
    } else if (s >= 92 && s <= 97) {
        append(m_winQuiet, m_fillQuiet);
    } else if (s == 98) {
        updateQuietLevel();
    }
}

void WwvDecoder::updateQuietLevel() {
    const int q = m_fillQuiet;
    const float pq = q > 0 ? goertzel(m_winQuiet.data(), q, m_subFreq, m_sampleRate) * q : 0.0f;
    m_quietLevel = std::max(0.9f * m_quietLevel + 0.1f * pq, 1e-15f);
    m_fillQuiet = 0;
}

// ---------------------------------------------------------------- seconds and symbols

// The subcarrier's energy in each of the three windows (goertzel result times
// the window's length), all three measured in one pass.
void WwvDecoder::measureWindows(float& early, float& middle, float& late) const {
    const int ne = m_fillEarly, nm = m_fillMid, nl = m_fillLate;
    GoertzelChain e{goertzelCoefficient(m_subFreq, m_sampleRate, ne)};
    GoertzelChain m{goertzelCoefficient(m_subFreq, m_sampleRate, nm)};
    GoertzelChain l{goertzelCoefficient(m_subFreq, m_sampleRate, nl)};
    const float* xe = m_winEarly.data();
    const float* xm = m_winMid.data();
    const float* xl = m_winLate.data();
    const int common = std::min({ne, nm, nl});
    for (int i = 0; i < common; ++i) {
        e.step(xe[i]);
        m.step(xm[i]);
        l.step(xl[i]);
    }
    e.run(xe, common, ne);
    m.run(xm, common, nm);
    l.run(xl, common, nl);
    early = ne > 0 ? e.power(ne) * static_cast<float>(ne) : 0.0f;
    middle = nm > 0 ? m.power(nm) * static_cast<float>(nm) : 0.0f;
    late = nl > 0 ? l.power(nl) * static_cast<float>(nl) : 0.0f;
}

void WwvDecoder::onWindowClose(SteadyTime secondStart) {
    float pe, pm, pl;
    measureWindows(pe, pm, pl);
    const float q = m_quietLevel;

    const float ratio = (pe + pm + pl) / (3.0f * q);
    const float e = pe > q ? pe - q : 0.0f;
    const float m = pm > q ? pm - q : 0.0f;
    const float l = pl > q ? pl - q : 0.0f;
    const float sum = e + m + l;

    int symbol;
    if (ratio < 1.5f || sum < 0.2f * q) {
        symbol = 3;
    } else if (l / sum > 0.28f) {
        symbol = 2;
    } else if (m / sum > 0.33f) {
        symbol = 1;
    } else {
        symbol = 0;
    }
    recordSymbol(symbol, widthOf(symbol), secondStart);
}

void WwvDecoder::recordSymbol(int value, int widthMs, SteadyTime secondStart) {
    if (m_bitCount > 0) {
        const int newest = (m_bitHead + kHistory - 1) % kHistory;
        const double dt =
            std::chrono::duration<double>(secondStart - m_bitTimes[newest]).count();
        const bool measured = value >= 0 && value <= 2;
        if (measured && dt < 0.6) {
            // Same second as the newest entry: keep the stronger reading.
            if (value > m_bits[newest]) {
                m_bits[newest] = value;
                m_bitTimes[newest] = secondStart;
            }
            emitBit(value, widthMs);
            return;
        }
        const double gap = std::round(dt);
        if (gap >= 2.0 && gap <= 21.0) {
            const SteadyTime base = m_bitTimes[newest];
            for (int k = 1; k < static_cast<int>(gap); ++k) {
                appendBit(3, base + std::chrono::seconds(k));
                emitBit(3, 0);
            }
        }
    }
    appendBit(value, secondStart);
    emitBit(value, widthMs);
    trySyncAndDecode();
}

void WwvDecoder::emitBit(int value, int widthMs) {
    if (m_onBit) m_onBit(value, widthMs);
}

void WwvDecoder::appendBit(int value, SteadyTime t) {
    m_bits[m_bitHead] = value;
    m_bitTimes[m_bitHead] = t;
    ++m_bitCount;
    m_bitHead = (m_bitHead + 1) % kHistory;
}

// ---------------------------------------------------------------- frames

bool WwvDecoder::trySyncAndDecode() {
    const int n = m_bitCount;
    if (n < kFrameLength) return false;
    const int first = n >= kHistory ? kFrameLength : n - kFrameLength;
    for (int offset = first; offset >= 0; --offset) {
        if (decodeFrame(offset)) return true;
    }
    return false;
}

bool WwvDecoder::decodeFrame(int offset) {
    const int held = std::min(m_bitCount, kHistory);
    const int start = (m_bitHead - held + kHistory) % kHistory + offset;
    auto at = [&](int p) { return m_bits[(start + p) % kHistory]; };
    auto bit = [&](int p) { return at(p) == 1 ? 1 : 0; };

    // No signal: more than 40 of the 60 seconds unreadable.
    int unreadable = 0;
    for (int p = 0; p < kFrameLength; ++p) unreadable += at(p) == 3;
    if (unreadable > 40) return false;

    // Markers: each may sit one position late; up to two may be missing.
    int missing = 0, onTime = 0;
    bool late9 = false, late19 = false;
    auto checkMarker = [&](int p, bool* late) {
        if (at(p) == 2) {
            onTime += p != 0;
            return true;
        }
        if (at(p + 1) == 2) {
            if (late) *late = true;
            return true;
        }
        // The reference marker fixes where the minute starts: without it a
        // window starting at position 10 or 20 of a frame has every other
        // marker in place.
        if (at(p) == 3 && p != 0) {
            ++missing;
            return true;
        }
        return false;
    };
    for (int p : {0, 9, 19, 29, 39, 49}) {
        bool* late = p == 9 ? &late9 : (p == 19 ? &late19 : nullptr);
        if (!checkMarker(p, late)) return false;
    }
    if (missing > 2) return false;
    // A window that starts on a later marker of some frame sees every following
    // marker one position late and a data bit at its position 59, where a true
    // frame has the marker that closes the minute. Unreadable seconds can hide
    // the data bit, never put the markers back on time.
    if (at(59) == 0 || at(59) == 1) return false;
    if (onTime == 0) return false;

    // Stray markers: one is tolerated.
    int strays = 0;
    for (int p : kStrayPositions) {
        if ((p == 10 && late9) || (p == 20 && late19)) continue;
        strays += at(p) == 2;
    }
    if (strays > 1) return false;

    // A field bit that could not be read is unknown, not binary 0: decoding
    // it as 0 gives a wrong minute, hour or date.
    for (int p : kFieldPositions) {
        if (at(p) == 3) return false;
    }

    FrameFields f;
    f.minuteTens = 40 * bit(1) + 20 * bit(2) + 10 * bit(3);
    f.minuteUnits = 8 * bit(5) + 4 * bit(6) + 2 * bit(7) + bit(8);
    f.hourTens = 20 * bit(12) + 10 * bit(13);
    f.hourUnits = 8 * bit(15) + 4 * bit(16) + 2 * bit(17) + bit(18);
    f.dayOfYear = 200 * bit(22) + 100 * bit(23) + 80 * bit(25) + 40 * bit(26) + 20 * bit(27) +
                  10 * bit(28) + 8 * bit(30) + 4 * bit(31) + 2 * bit(32) + bit(33);
    f.yearTens = 8 * bit(45) + 4 * bit(46) + 2 * bit(47) + bit(48);
    f.yearUnits = 8 * bit(50) + 4 * bit(51) + 2 * bit(52) + bit(53);

    const int minute = f.minuteTens + f.minuteUnits;
    const int hour = f.hourTens + f.hourUnits;
    if (minute > 59) return false;
    if (hour > 23) return false;
    if (f.dayOfYear == 0 || f.dayOfYear > 366) return false;
    if (f.yearTens > 9 || f.yearUnits > 9) return false;
    const int year = 10 * f.yearTens + f.yearUnits;

    if (m_checkSystemClock) {
        const double frameSeconds = static_cast<double>(minuteUnixSeconds(minute, hour, f.dayOfYear, year));
        const double now = static_cast<double>(platform::nowUtcSeconds());
        if (std::fabs(frameSeconds - now) > 90000.0) return false;
    }

    // Accepted: from here on nothing rejects.
    const int digits[9] = {f.minuteTens / 10, f.minuteUnits,         f.hourTens / 10,
                           f.hourUnits,       f.dayOfYear / 100,     (f.dayOfYear % 100) / 10,
                           f.dayOfYear % 10,  f.yearTens,            f.yearUnits};
    updateDigitTrackers(digits);

    double dut1 = 0.0;
    dut1 += 0.8 * bit(40);
    dut1 += 0.4 * bit(41);
    dut1 += 0.2 * bit(42);
    dut1 += 0.1 * bit(43);
    if (at(38) != 1) dut1 = -dut1;

    const SteadyTime frameTime = m_bitTimes[start % kHistory];
    const int confidence =
        updateConsecutive(frameTime, minuteUnixSeconds(minute, hour, f.dayOfYear, year));

    m_lastFrame.minute = minute;
    m_lastFrame.hour = hour;
    m_lastFrame.dayOfYear = f.dayOfYear;
    m_lastFrame.year = year;
    m_lastFrame.dut1 = dut1;
    m_lastFrame.dst = 2 * bit(55) + bit(56);
    m_lastFrame.leapSecond = at(57) == 1;
    m_lastFrame.valid = true;
    m_lastFrame.confidence = confidence;
    m_frameTime = frameTime;
    m_haveFrame = true;

    if (confidence >= m_minCallbackConfidence && m_onFrame) m_onFrame(m_lastFrame);
    return true;
}

// ---------------------------------------------------------------- stability and confidence

void WwvDecoder::updateDigitTrackers(const int digits[9]) {
    for (int i = 0; i < 9; ++i) {
        DigitTracker& t = m_digits[i];
        for (float& v : t.votes) v *= 0.75f;
        if (digits[i] <= 9) t.votes[digits[i]] += 0.25f;
        int winner = 0;
        for (int d = 1; d < 10; ++d) {
            if (t.votes[d] > t.votes[winner]) winner = d;
        }
        if (winner == t.value) {
            ++t.stableCount;
        } else {
            t.value = winner;
            t.stableCount = 1;
        }
    }
}

// A run counts frames that follow each other a minute apart in time and in
// content: a frame whose minute is not the one after the reference's (a bit
// misread) starts a new run from itself instead of continuing, so that a
// misread frame never inherits the confidence of the good ones before it.
int WwvDecoder::updateConsecutive(SteadyTime frameTime, long long frameUtc) {
    if (m_consecutive == 0) {
        startRun(frameTime, frameUtc);
        return m_consecutive;
    }
    const double g = static_cast<double>((frameTime - m_refFrameTime).count()) / 1e9;
    if (std::fabs(g) < 0.5) {
        // The stored frame found again: neither a new minute nor a break,
        // unless it now reads differently.
        if (frameUtc != m_refFrameUtc) startRun(frameTime, frameUtc);
        return m_consecutive;
    }
    if (g > 57.5 && g < 62.5) {
        if (frameUtc == m_refFrameUtc + 60) {
            ++m_consecutive;
            m_refFrameTime = frameTime;
            m_refFrameUtc = frameUtc;
        } else {
            startRun(frameTime, frameUtc);
        }
    } else if (g <= 57.5) {
        m_consecutive = 1;
        if (g < -5.0) startRun(frameTime, frameUtc);
    } else {
        m_consecutive = 1;
        if (g > 65.0) startRun(frameTime, frameUtc);
    }
    return m_consecutive;
}

void WwvDecoder::startRun(SteadyTime frameTime, long long frameUtc) {
    m_consecutive = 1;
    m_refFrameTime = frameTime;
    m_refFrameUtc = frameUtc;
}

WwvTime WwvDecoder::lastFrame() const { return m_lastFrame; }

int WwvDecoder::digitFieldsConverged() const {
    int stable = 0;
    for (const DigitTracker& t : m_digits) stable += t.stableCount > 2;
    return stable;
}

// ---------------------------------------------------------------- UTC

long long WwvDecoder::elapsedSinceFrameNs() const {
    return (blockTime(m_blockCount) - m_frameTime).count();
}

long long WwvDecoder::currentUtc() const {
    if (!m_haveFrame || !m_lastFrame.valid) return 0;
    return p0UnixTime(m_lastFrame) + elapsedSinceFrameNs() / 1'000'000'000LL;
}

WwvDecoder::SystemTime WwvDecoder::currentUtcPoint() const {
    if (!m_haveFrame || !m_lastFrame.valid) return SystemTime{};
    const long long ns = p0UnixTime(m_lastFrame) * 1'000'000'000LL + elapsedSinceFrameNs();
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(nanoseconds(ns))};
}

void WwvDecoder::setAudioLatency(double seconds) {
    m_timeBase -= nanoseconds(static_cast<long long>(seconds * 1e9));
}
