// The hand-over from the audio thread: a single-producer, single-consumer
// ring of captured buffers, each with the times PortAudio gave for it. The
// audio thread copies into a slot and moves on; it never waits, allocates or
// takes a lock. When the decoder's thread falls so far behind that the ring
// is full, the buffer is dropped and its samples are counted, so that the
// decoder can be told of the gap rather than see the audio joined up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct CaptureBuffer {
    static constexpr int kFrames = 1024;
    int64_t arrivedNs = 0;  // the steady clock when the callback ran
    int64_t arrivedSystemNs = 0;  // and the system clock, read just after it
    double paCurrentTime = 0.0;
    double paAdcTime = 0.0;
    int frames = 0;
    int64_t lostBefore = 0;     // samples dropped just before this buffer
    bool clockRestart = false;  // the first buffer of a stream opened again
    float samples[kFrames];
};

class CaptureRing {
public:
    // Room for `buffers` buffers, allocated here, once.
    explicit CaptureRing(size_t buffers);

    // Audio thread. A buffer longer than one slot takes several, with the
    // capture time moved on by the frames before each. False when samples
    // were dropped for want of room.
    bool push(const float* samples, int frames, double sampleRate, double paCurrentTime,
              double paAdcTime, int64_t arrivedNs, int64_t arrivedSystemNs = 0);

    // Decoder thread: the oldest buffer not yet taken, or null; then pop().
    const CaptureBuffer* front() const;
    void pop();
    // Called while no stream runs: the next buffer pushed is the first of a
    // new stream, whose capture times start afresh.
    void restartClockAtNextBuffer() { m_restartPending.store(true); }

private:
    bool pushSlot(const float* samples, int frames, double paCurrentTime, double paAdcTime,
                  int64_t arrivedNs, int64_t arrivedSystemNs);

    std::vector<CaptureBuffer> m_slots;
    std::atomic<size_t> m_head{0};  // next slot to write (producer)
    std::atomic<size_t> m_tail{0};  // next slot to read (consumer)
    int64_t m_lost = 0;  // producer's: dropped since the last buffer kept
    std::atomic<bool> m_restartPending{false};
};
