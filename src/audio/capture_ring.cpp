/*
 * Passes captured audio between two threads through slots allocated up front. push() cuts a buffer
 * into slot-sized pieces and pushSlot() copies each in; front() and pop() take them out in the
 * same order. The producer alone moves m_head and the consumer alone m_tail, so no lock is needed.
 */
#include "audio/capture_ring.h"

#include <algorithm>

CaptureRing::CaptureRing(size_t buffers, int channels)
    : m_channels(std::clamp(channels, 1, 2)), m_slots(std::max<size_t>(2, buffers)) {}

bool CaptureRing::push(const float* samples, int frames, double sampleRate, double paCurrentTime,
                       double paAdcTime, int64_t arrivedNs, int64_t arrivedSystemNs) {
    bool kept = true;
    const int perSlot = framesPerSlot();
    for (int done = 0; done < frames; done += perSlot) {
        const int n = std::min(perSlot, frames - done);
        // With one channel, 2500 frames become pieces of 1024, 1024 and 452; at 48000 per second
        // the second is stamped 1024 / 48000 s, about 21.3 ms, later.
        const double later = sampleRate > 0 ? done / sampleRate : 0.0;
        const double adc = paAdcTime > 0.0 ? paAdcTime + later : paAdcTime;
        const float* from = samples != nullptr ? samples + done * m_channels : nullptr;
        if (!pushSlot(from, n, paCurrentTime, adc, arrivedNs, arrivedSystemNs)) {
            m_lost += n;
            kept = false;
        }
    }
    return kept;
}

bool CaptureRing::pushSlot(const float* samples, int frames, double paCurrentTime,
                           double paAdcTime, int64_t arrivedNs, int64_t arrivedSystemNs) {
    const size_t head = m_head.load(std::memory_order_relaxed);
    const size_t next = (head + 1) % m_slots.size();
    // Equal indices mean empty, so one slot stays unused to tell full from empty: 8 slots hold 7
    // buffers.
    if (next == m_tail.load(std::memory_order_acquire)) return false;
    CaptureBuffer& slot = m_slots[head];
    slot.arrivedNs = arrivedNs;
    slot.arrivedSystemNs = arrivedSystemNs;
    slot.paCurrentTime = paCurrentTime;
    slot.paAdcTime = paAdcTime;
    slot.frames = frames;
    slot.channels = m_channels;
    slot.lostBefore = m_lost;
    // Taken after the full check, so a dropped buffer leaves the mark for the next one kept.
    slot.clockRestart = m_restartPending.exchange(false);
    m_lost = 0;
    const int values = frames * m_channels;
    if (samples != nullptr) {
        std::copy(samples, samples + values, slot.samples);
    } else {
        std::fill(slot.samples, slot.samples + values, 0.0f);
    }
    // The release publishes the filled slot; nothing may be written to it afterwards.
    m_head.store(next, std::memory_order_release);
    return true;
}

const CaptureBuffer* CaptureRing::front() const {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    if (tail == m_head.load(std::memory_order_acquire)) return nullptr;
    return &m_slots[tail];
}

void CaptureRing::pop() {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    // Hands the slot back to the producer, so the pointer from front() is no longer valid.
    // Emptiness is not checked here: call this only after front() gave a buffer.
    m_tail.store((tail + 1) % m_slots.size(), std::memory_order_release);
}
