// The frame decoder: the history of second symbols, and the search for a
// minute frame in it, in either layout (frame_layouts.h).
//
// After each new symbol every window of 60 symbols in the last 120 is tried,
// newest first. A window becomes a frame when its reference and markers sit
// where its layout puts them, its always-zero seconds hold no stray, every
// field bit was read, and every field is in range.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "frame_layouts.h"

// The time code of one frame, as read and checked.
struct FrameReading {
    const frames::Layout* layout = nullptr;
    int minute = 0, hour = 0, dayOfYear = 0, year = 0;  // year: two digits
    double dut1 = 0.0;  // seconds; -0.0 when sent as a negative zero
    int dut1Tenths = 0;
    bool dut1Positive = false;
    int dst = 0;
    bool leapWarning = false;
    int digits[frames::kDigitFields] = {};
    int64_t startSample = 0;  // the tick of the frame's second 0
    // Second 0 as the whole minute's seconds bear it out (steadyStartOf).
    int64_t steadyStart = 0;
    long long minuteUtc = 0;  // Unix seconds of that second 0
};

// Unix seconds of second 0 of a minute given by its fields. A day beyond the
// year's length walks into the next January.
long long minuteUnixSeconds(int minute, int hour, int dayOfYear, int year);

class SymbolHistory {
public:
    static constexpr int kSize = 120;

    explicit SymbolHistory(double sampleRate) : m_sampleRate(sampleRate) {}

    // How a classified second enters the history: a second stamped within
    // 0.6 s of the newest entry is that second read again, and its reading
    // replaces the entry's unless it is unreadable; a gap of 2 to 21 seconds
    // is filled with unreadable seconds first. Returns the number of fillers
    // appended, or -1 when the second merged with the newest entry.
    int record(frames::Symbol symbol, int64_t secondStart);
    void append(frames::Symbol symbol, int64_t secondStart);

    int64_t count() const { return m_count; }
    double sampleRate() const { return m_sampleRate; }
    int head() const { return m_head; }
    // Entry `i` of the window of 60 that starts `offset` entries after the
    // oldest entry held.
    frames::Symbol symbolAt(int offset, int i) const;
    int64_t startAt(int offset, int i) const;

private:
    friend class DecoderSeam;
    int slotOf(int offset, int i) const;

    double m_sampleRate;
    frames::Symbol m_symbols[kSize] = {};
    int64_t m_starts[kSize] = {};
    int m_head = 0;
    int64_t m_count = 0;
};

class FrameSearch {
public:
    // UTC now, in Unix seconds: a frame read from live audio lies near it.
    // Without one, a frame may be of any day (a recording).
    using UtcClock = std::function<int64_t()>;

    explicit FrameSearch(UtcClock now = {}) : m_now(std::move(now)) {}

    // The newest window that reads as a frame, if any. With the last frame
    // decoded, the window that just closed may also be the minute it
    // foretells (foretold()), tried before any older window.
    bool search(const SymbolHistory& history, FrameReading& frame,
                const FrameReading* last = nullptr) const;
    // The window that just closed as a minute `last` foretells: whole
    // minutes after it by the seconds counted, on the same day (so that
    // only the time of day can differ: DST, DUT1, the leap warning and the
    // date change at 00:00 or a month's start), in its layout. Taken when
    // nearly every second read agrees with the minute's own symbols, and
    // every time-of-day bit read: a frame too weak to read whole on its own
    // is still that minute. `last` must be a confirmed frame (the decoder
    // passes only one of a run of two or more), or a misread one would
    // confirm its own error a minute later.
    bool foretold(const SymbolHistory& history, const FrameReading& last,
                  FrameReading& frame) const;
    // One window, `offset` entries after the oldest entry held.
    bool tryWindow(const SymbolHistory& history, int offset, FrameReading& frame) const;

private:
    UtcClock m_now;
};
