#include "wwvdecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sample_time.h"

namespace {

// No sound card sends NaN, infinity or a value a thousand times full scale,
// but a float recording can carry them, and one such sample would poison
// every level it reaches for good. Denormals cost time and carry nothing.
constexpr float kLoudest = 1000.0f;
constexpr float kFaintest = 1e-30f;

float sane(float v) {
    const float magnitude = std::fabs(v);
    if (magnitude >= kFaintest && magnitude <= kLoudest) return v;
    if (magnitude > kLoudest && magnitude <= std::numeric_limits<float>::infinity()) {
        return std::copysign(kLoudest, v);
    }
    return 0.0f;  // NaN, denormals and zero
}

int blockSizeFor(float sampleRate) {
    // Rates below 100 Hz would give an empty block; one sample is the floor.
    return std::max(1, static_cast<int>(static_cast<float>(sampleRate * 0.01f)));
}

}  // namespace

WwvDecoder::WwvDecoder(float sampleRate, DecoderOptions options)
    : m_sampleRate(sampleRate),
      m_blockSize(blockSizeFor(sampleRate)),
      m_options(options),
      m_block(m_blockSize, 0.0f),
      m_front(sampleRate, m_blockSize),
      m_classifier(m_blockSize),
      m_history(sampleRate),
      m_search(options.checkSystemClock),
      m_confidence(sampleRate) {}

void WwvDecoder::pushSamples(const float* samples, int count) {
    if (count <= 0 || samples == nullptr) return;
    while (count > 0) {
        const int take = std::min(count, m_blockSize - m_blockFill);
        std::transform(samples, samples + take, m_block.begin() + m_blockFill, sane);
        m_blockFill += take;
        samples += take;
        count -= take;
        if (m_blockFill == m_blockSize) {
            processBlock(m_block.data());
            m_blockFill = 0;
        }
    }
}

void WwvDecoder::setIqOffset(float hz) { m_front.setOffset(hz); }

// How much more steadily the other station's ticks must come before the
// decoder leaves the station it is locked to; or, as steadily, how much
// stronger (6 dB).
constexpr float kStationMargin = 0.3f;
constexpr float kStrongerBy = 4.0f;

void WwvDecoder::processBlock(const float* block) {
    const StationPowers powers = m_front.measure(block);
    TickTracker::Step steps[kStations];
    for (int s = 0; s < kStations; ++s) steps[s] = m_trackers[s].onBlock(powers.of(s));
    chooseStation(steps);
    const TickTracker::Step& step = steps[m_station];
    if (step.warmingUp) return;
    const int64_t secondStart = sampleOfBlock(tracker().secondStartBlock());
    if (step.restarted) m_classifier.restart();
    if (step.tick && m_onTick) m_onTick(secondStart);
    if (step.minuteTone) markMinute(secondStart);
    int symbol = 0;
    if (m_classifier.onBlock(powers.phasor[kStations], step.position, symbol)) {
        closeSecond(symbol, secondStart);
    }
}

// The stations' ticks are never mixed: the seconds, the symbols and the
// ticks reported all follow one tracker, and a change of station waits for a
// second of the new one to begin, which starts the symbol afresh.
void WwvDecoder::chooseStation(const TickTracker::Step steps[kStations]) {
    const int other = 1 - m_station;
    if (!steps[other].restarted) return;
    const TickTracker& mine = m_trackers[m_station];
    const TickTracker& theirs = m_trackers[other];
    const bool steadier = theirs.lockScore() > mine.lockScore() + kStationMargin;
    const bool stronger = theirs.lockScore() >= mine.lockScore() - 0.05f &&
                          theirs.tickStrength() > kStrongerBy * mine.tickStrength();
    if (steadier || stronger) m_station = other;
}

void WwvDecoder::closeSecond(int symbol, int64_t secondStart) {
    const int fillers = m_history.record(symbol, secondStart);
    for (int k = 0; k < fillers; ++k) emitBit(frames::kUnreadable, 0);
    emitBit(symbol, widthOfSymbol(symbol));
    if (fillers < 0) return;
    if (referenceJustClosed()) markMinute(secondStart);
    searchFrame();
}

// The newest two seconds are the end of one minute and the start of the next
// in either layout: 59 a marker, 0 a marker (classic) or no pulse (NIST).
bool WwvDecoder::referenceJustClosed() const {
    if (m_history.count() < 2) return false;
    const int held = static_cast<int>(std::min<int64_t>(m_history.count(), SymbolHistory::kSize));
    const int second0 = m_history.symbolAt(held - 1, 0);
    const int second59 = m_history.symbolAt(held - 2, 0);
    return second59 == frames::kMarker &&
           (second0 == frames::kMarker || second0 == frames::kNoPulse);
}

void WwvDecoder::markMinute(int64_t secondZero) {
    if (secondZero == m_lastMinuteMark) return;
    m_lastMinuteMark = secondZero;
    if (m_onMinuteMark) m_onMinuteMark(secondZero);
}

void WwvDecoder::emitBit(int value, int widthMs) {
    if (m_onBit) m_onBit(value, widthMs);
}

bool WwvDecoder::searchFrame() {
    FrameReading frame;
    if (!m_search.search(m_history, frame)) return false;
    storeFrame(frame, m_confidence.onFrame(frame));
    return true;
}

void WwvDecoder::storeFrame(const FrameReading& f, int confidence) {
    m_lastFrame.minute = f.minute;
    m_lastFrame.hour = f.hour;
    m_lastFrame.dayOfYear = f.dayOfYear;
    m_lastFrame.year = f.year;
    m_lastFrame.dut1 = f.dut1;
    m_lastFrame.dst = f.dst;
    m_lastFrame.leapSecond = f.leapWarning;
    m_lastFrame.valid = true;
    m_lastFrame.confidence = confidence;
    m_lastFrame.station = m_station;
    m_frame = f;
    m_haveFrame = true;
    if (confidence >= m_options.minCallbackConfidence && m_onFrame) m_onFrame(m_lastFrame);
}

WwvTime WwvDecoder::lastFrame() const { return m_lastFrame; }

int WwvDecoder::digitFieldsConverged() const { return m_confidence.digitFieldsConverged(); }

long long WwvDecoder::currentUtc() const {
    if (!m_haveFrame) return 0;
    const long long elapsed = samplesToNs(samplesProcessed() - m_frame.startSample, m_sampleRate);
    return m_frame.minuteUtc + elapsed / 1'000'000'000LL;
}

WwvDecoder::SystemTime WwvDecoder::currentUtcPoint() const {
    if (!m_haveFrame) return SystemTime{};
    const long long elapsed = samplesToNs(samplesProcessed() - m_frame.startSample, m_sampleRate);
    const std::chrono::nanoseconds ns(m_frame.minuteUtc * 1'000'000'000LL + elapsed);
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(ns)};
}
