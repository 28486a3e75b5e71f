// The hand-over from the audio thread: a single-producer, single-consumer
// ring of captured buffers, each with the times PortAudio gave for it. The
// audio thread copies into a slot and moves on; it never waits, allocates or
// takes a lock. When the decoder's thread falls so far behind that the ring
// is full, the buffer is dropped and its samples are counted, so that the
// decoder can be told of the gap rather than see the audio joined up.
//
// A ring carries one channel, or two (the I and Q of a radio's baseband)
// interleaved as the card delivers them; a slot then holds half as many
// frames. A frame is one instant of every channel, and all counts here
// (frames, lost) are of frames, at the card's rate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct CaptureBuffer {
    static constexpr int kSamples = 1024;  // a slot's room: frames x channels
    int64_t arrivedNs = 0;  // the steady clock when the callback ran
    int64_t arrivedSystemNs = 0;  // and the system clock, read just after it
    double paCurrentTime = 0.0;
    double paAdcTime = 0.0;
    int frames = 0;
    int channels = 1;
    int64_t lostBefore = 0;     // frames dropped just before this buffer
    bool clockRestart = false;  // the first buffer of a stream opened again
    float samples[kSamples];  // frames x channels, interleaved
};

class CaptureRing {
public:
    // Room for `buffers` buffers of 1 or 2 channels, allocated here, once.
    explicit CaptureRing(size_t buffers, int channels = 1);

    int channels() const { return m_channels; }
    int framesPerSlot() const { return CaptureBuffer::kSamples / m_channels; }

    // Audio thread; `samples` holds frames x channels. A buffer longer than
    // one slot takes several, with the capture time moved on by the frames
    // before each. False when frames were dropped for want of room.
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

    int m_channels;
    std::vector<CaptureBuffer> m_slots;
    std::atomic<size_t> m_head{0};  // next slot to write (producer)
    std::atomic<size_t> m_tail{0};  // next slot to read (consumer)
    int64_t m_lost = 0;  // producer's: dropped since the last buffer kept
    std::atomic<bool> m_restartPending{false};
};
