// When each captured sample reached the sound card, on the steady clock.
//
// The decoder counts time in samples; the clock is attached here, once. For
// every buffer PortAudio says how long ago its first sample was captured
// (currentTime - inputBufferAdcTime, in its own clock); taken back from the
// buffer's arrival on the steady clock, that gives one point: (sample index,
// capture instant). A least-squares line through the points of the last
// minute maps any sample to its instant. Its slope is the card's own rate,
// which differs from the nominal one by some parts per million; its offset
// averages away the jitter of single reports. The line moves a little with
// every tenth of a second of new points, never by a step.
//
//   capture instant
//     |                 .  '  .       one point per buffer: arrival less
//     |            . '  ---'---       PortAudio's lag, jittered by the
//     |       .--'--'  '              host API's reports
//     |   .-'-'   .                   --- the fitted line: anchor + slope
//     +--------------------------- sample index
//
// A point far off the line (a glitch of the reports) is left out; when every
// point has been off for two seconds the stream itself has moved. Moved
// later by a tenth of a second or more, against a line that has held for ten
// seconds, it lost audio upstream (an overrun): the lost samples are counted,
// so that the decoder's count of samples stays a count of time, and the line
// goes on. Any other move (a latency change, the scatter of a stream's first
// reports) starts the line afresh.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

// A sample index to its steady-clock instant: a straight line.
struct SampleMapping {
    std::chrono::steady_clock::time_point atAnchor{};
    int64_t anchorSample = 0;
    double nsPerSample = 0.0;

    // A fractional index is a time within a sample (a tick's fine epoch).
    std::chrono::steady_clock::time_point at(double sample) const;
};

// How well the capture times fit the line, for the panel and the log.
struct StreamFit {
    double rateErrorPpm = 0.0;  // the card's rate against the steady clock; + is fast
    double jitterRmsMs = 0.0;   // per-buffer residuals over the window
    double jitterMaxMs = 0.0;
    double spanSeconds = 0.0;   // audio covered by the window
    int64_t glitches = 0;       // buffers left out so far
};

class StreamClock {
public:
    // `inputLatency` (seconds) is used only when the host API gives no
    // capture times: the first buffer then fixes the line at its arrival less
    // its length and that latency, at the nominal rate.
    explicit StreamClock(double sampleRate = 48000.0, double inputLatency = 0.0);

    // At each buffer, in order: the steady time at which it arrived,
    // PortAudio's times for it, and the system clock read just after the
    // steady one (0 when not read). Returns the mapping to use from now on.
    const SampleMapping& onBuffer(std::chrono::steady_clock::time_point arrived,
                                  double paCurrentTime, double paAdcTime, long frames,
                                  int64_t arrivedSystemNs = 0);

    // A stream opened again after a gap: its audio has capture times of its
    // own, so the line starts afresh at its first buffer. The gap, as the old
    // line measures it, counts as lost samples.
    void restart();
    // Samples counted as lost upstream since the last call, which the
    // decoder is owed as silence before the buffer just given.
    int64_t takeLostBefore();
    // Samples that never arrived (dropped before the decoder could take them)
    // still count, as the decoder is given silence in their place.
    void skip(int64_t samples) { m_samples += samples; }

    const SampleMapping& mapping() const { return m_mapping; }
    StreamFit fit() const;
    int64_t samples() const { return m_samples; }  // delivered and skipped so far

private:
    // Buffers are pooled into one point per tenth of a second: a minute of
    // them is what the line is fitted through.
    struct Point {
        double sample = 0.0;   // mean index, from m_baseSample
        double captureNs = 0.0;  // mean instant, from m_baseTime
        double buffers = 0.0;
        int64_t frames = 0;
        double residualSquares = 0.0;
        double residualMax = 0.0;
    };
    static constexpr int kPoints = 600;

    void startLine(int64_t sample, std::chrono::steady_clock::time_point capture);
    void accept(int64_t sample, std::chrono::steady_clock::time_point capture, double residualNs,
                long frames);
    bool rejectedTooLong(long frames);
    void forgetRejected();
    void followMovedStream(int64_t first, std::chrono::steady_clock::time_point capture, long frames);
    int64_t countLost(std::chrono::nanoseconds moved, int64_t first);
    void closePoint();
    void refit();

    double m_sampleRate;
    double m_inputLatency;
    int64_t m_samples = 0;
    bool m_started = false;  // the mapping holds for the current stream
    bool m_fitting = false;  // a line is being fitted through capture times
    bool m_reopened = false;  // a new stream follows the line's
    int64_t m_lostBefore = 0;
    SampleMapping m_mapping;

    int64_t m_baseSample = 0;  // the sample the line began at
    std::chrono::steady_clock::time_point m_baseTime{};
    std::array<Point, kPoints> m_points{};
    int m_oldest = 0;
    int m_count = 0;
    Point m_open;  // the point still being filled
    int64_t m_rejectedFrames = 0;  // in a row
    double m_rejectedResidualSum = 0.0;
    int64_t m_rejectedBuffers = 0;
    int64_t m_glitches = 0;
};
