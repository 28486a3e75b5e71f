#include "audio/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace {

using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// A capture time further back than this is not believed.
constexpr double kMaxCaptureLag = 1.0;
// A report this far off the line is a glitch; one off for this long means
// the stream has moved.
constexpr double kGlitchNs = 10e6;
constexpr double kMovedSeconds = 2.0;
// Reports that moved this much later, against a line fitted over this much
// audio, mean audio that never reached us (an overrun, a stream reopened
// after a gap): a latency change moves them by tens of milliseconds at most,
// and in a stream's first seconds the reports themselves are that far off.
constexpr double kLostAtLeastNs = 100e6;
constexpr double kEstablishedSeconds = 10.0;
// Points are a tenth of a second of buffers each.
constexpr double kPointSeconds = 0.1;
// Until there is a second or so of points the slope leans on the nominal
// rate: a prior as strong as points jittered by 1 ms would make it, for
// cards within some 500 ppm.
constexpr double kPriorJitterNs = 1e6;
constexpr double kPriorRateError = 500e-6;

nanoseconds secondsToNs(double seconds) {
    return nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// PortAudio reads its clock a little before the callback runs (0.1 ms on
// ALSA). Where its clock is the system clock, as on ALSA, the system clock
// read at the arrival carries the lag on up to the arrival itself.
double lagToArrival(double paCurrentTime, double paAdcTime, int64_t arrivedSystemNs) {
    const double lag = paCurrentTime - paAdcTime;
    const double sinceCall = static_cast<double>(arrivedSystemNs) / 1e9 - paCurrentTime;
    return sinceCall >= 0.0 && sinceCall < kMaxCaptureLag ? lag + sinceCall : lag;
}

}  // namespace

SteadyClock::time_point SampleMapping::at(double sample) const {
    const double since = (sample - static_cast<double>(anchorSample)) * nsPerSample;
    return atAnchor + nanoseconds(std::llround(since));
}

StreamClock::StreamClock(double sampleRate, double inputLatency)
    : m_sampleRate(sampleRate), m_inputLatency(inputLatency) {}

void StreamClock::restart() {
    m_started = false;
    m_reopened = m_fitting;
    m_fitting = false;
}

int64_t StreamClock::takeLostBefore() {
    const int64_t lost = m_lostBefore;
    m_lostBefore = 0;
    return lost;
}

const SampleMapping& StreamClock::onBuffer(SteadyClock::time_point arrived, double paCurrentTime,
                                           double paAdcTime, long frames,
                                           int64_t arrivedSystemNs) {
    const int64_t first = m_samples;
    m_samples += frames;
    const double lag = paCurrentTime - paAdcTime;
    const bool believable =
        paCurrentTime > 0.0 && paAdcTime > 0.0 && lag >= 0.0 && lag < kMaxCaptureLag;
    if (!believable) {
        if (!m_started) {
            const double arrivalLag = static_cast<double>(frames) / m_sampleRate + m_inputLatency;
            m_mapping = {arrived - secondsToNs(arrivalLag), first, 1e9 / m_sampleRate};
            m_started = true;
        }
        return m_mapping;
    }
    const SteadyClock::time_point capture =
        arrived - secondsToNs(lagToArrival(paCurrentTime, paAdcTime, arrivedSystemNs));
    m_started = true;
    if (!m_fitting) {
        // After a reopened stream the old line still tells how long the gap was.
        const int64_t start =
            m_reopened ? first + countLost(capture - m_mapping.at(first), first) : first;
        m_reopened = false;
        startLine(start, capture);
        accept(start, capture, 0.0, frames);
        return m_mapping;
    }
    const double residual = static_cast<double>((capture - m_mapping.at(first)).count());
    if (std::fabs(residual) <= kGlitchNs) {
        forgetRejected();
        accept(first, capture, residual, frames);
        return m_mapping;
    }
    ++m_glitches;
    m_rejectedResidualSum += residual;
    ++m_rejectedBuffers;
    if (rejectedTooLong(frames)) followMovedStream(first, capture, frames);
    return m_mapping;
}

// Audio lost upstream moves every later report by its length: counted, the
// line goes on through the samples after it. Any other move starts a new line.
void StreamClock::followMovedStream(int64_t first, SteadyClock::time_point capture, long frames) {
    const double moved = m_rejectedResidualSum / static_cast<double>(m_rejectedBuffers);
    const int64_t lost = countLost(nanoseconds(std::llround(moved)), first);
    if (lost == 0) {
        startLine(first, capture);
        accept(first, capture, 0.0, frames);
        return;
    }
    forgetRejected();
    const int64_t shifted = first + lost;
    accept(shifted, capture, static_cast<double>((capture - m_mapping.at(shifted)).count()), frames);
}

// Samples that a move later by `moved` stands for, added to the count (and
// owed to the decoder as silence); 0 when the move does not mean lost audio.
int64_t StreamClock::countLost(nanoseconds moved, int64_t first) {
    const bool established =
        static_cast<double>(first - m_baseSample) >= kEstablishedSeconds * m_sampleRate;
    if (!established || static_cast<double>(moved.count()) < kLostAtLeastNs) return 0;
    const int64_t lost = std::llround(static_cast<double>(moved.count()) / m_mapping.nsPerSample);
    m_samples += lost;
    m_lostBefore += lost;
    return lost;
}

void StreamClock::startLine(int64_t sample, SteadyClock::time_point capture) {
    m_fitting = true;
    m_baseSample = sample;
    m_baseTime = capture;
    m_oldest = 0;
    m_count = 0;
    m_open = Point{};
    forgetRejected();
    m_mapping = {capture, sample, 1e9 / m_sampleRate};
}

void StreamClock::accept(int64_t sample, SteadyClock::time_point capture, double residualNs,
                         long frames) {
    m_open.sample += static_cast<double>(sample - m_baseSample);
    m_open.captureNs += static_cast<double>((capture - m_baseTime).count());
    m_open.buffers += 1.0;
    m_open.frames += frames;
    m_open.residualSquares += residualNs * residualNs;
    m_open.residualMax = std::max(m_open.residualMax, std::fabs(residualNs));
    if (static_cast<double>(m_open.frames) >= kPointSeconds * m_sampleRate) closePoint();
}

void StreamClock::forgetRejected() {
    m_rejectedFrames = 0;
    m_rejectedResidualSum = 0.0;
    m_rejectedBuffers = 0;
}

bool StreamClock::rejectedTooLong(long frames) {
    m_rejectedFrames += frames;
    return static_cast<double>(m_rejectedFrames) >= kMovedSeconds * m_sampleRate;
}

void StreamClock::closePoint() {
    if (m_count < kPoints) {
        m_points[static_cast<size_t>((m_oldest + m_count) % kPoints)] = m_open;
        ++m_count;
    } else {
        m_points[static_cast<size_t>(m_oldest)] = m_open;
        m_oldest = (m_oldest + 1) % kPoints;
    }
    m_open = Point{};
    refit();
}

// Weighted by the buffers in each point, centred on their mean so that the
// sums stay small however long the stream has run.
void StreamClock::refit() {
    double buffers = 0.0, sampleSum = 0.0, captureSum = 0.0;
    for (int i = 0; i < m_count; ++i) {
        const Point& p = m_points[static_cast<size_t>(i)];
        buffers += p.buffers;
        sampleSum += p.sample;
        captureSum += p.captureNs;
    }
    const double meanSample = sampleSum / buffers, meanCapture = captureSum / buffers;
    double sxx = 0.0, sxy = 0.0;
    for (int i = 0; i < m_count; ++i) {
        const Point& p = m_points[static_cast<size_t>(i)];
        const double dx = p.sample / p.buffers - meanSample;
        sxx += p.buffers * dx * dx;
        sxy += p.buffers * dx * (p.captureNs / p.buffers - meanCapture);
    }
    const double nominal = 1e9 / m_sampleRate;
    const double priorSlopeNs = nominal * kPriorRateError;
    const double prior = (kPriorJitterNs / priorSlopeNs) * (kPriorJitterNs / priorSlopeNs);
    const double slope = (sxy + prior * nominal) / (sxx + prior);

    const int64_t anchor = m_baseSample + std::llround(meanSample);
    const double anchorCapture =
        meanCapture + slope * (static_cast<double>(anchor - m_baseSample) - meanSample);
    m_mapping = {m_baseTime + nanoseconds(std::llround(anchorCapture)), anchor, slope};
}

StreamFit StreamClock::fit() const {
    StreamFit f;
    f.glitches = m_glitches;
    if (m_mapping.nsPerSample > 0.0) {
        f.rateErrorPpm = (1e9 / (m_sampleRate * m_mapping.nsPerSample) - 1.0) * 1e6;
    }
    double buffers = m_open.buffers, squares = m_open.residualSquares;
    double worst = m_open.residualMax;
    int64_t frames = m_open.frames;
    for (int i = 0; i < m_count; ++i) {
        const Point& p = m_points[static_cast<size_t>(i)];
        buffers += p.buffers;
        squares += p.residualSquares;
        worst = std::max(worst, p.residualMax);
        frames += p.frames;
    }
    if (buffers > 0.0) f.jitterRmsMs = std::sqrt(squares / buffers) / 1e6;
    f.jitterMaxMs = worst / 1e6;
    f.spanSeconds = static_cast<double>(frames) / m_sampleRate;
    return f;
}
