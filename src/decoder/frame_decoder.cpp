#include "frame_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "calendar.h"

namespace {

using frames::Field;
using frames::Layout;

constexpr int kFrameLength = frames::kFrameLength;

// A window of 60 symbols as the frame tests see it.
struct Window {
    const SymbolHistory& history;
    int offset;
    frames::Symbol at(int p) const { return history.symbolAt(offset, p); }
};

bool isPulse(frames::Symbol s) { return s == frames::kZero || s == frames::kOne; }

// Classic: a marker at 0 (or one late at 1). NIST: the hole at 0 after the
// marker at 59; one of the two may be unreadable, not both.
bool referenceHolds(const Layout& layout, const Window& w) {
    if (!layout.referenceIsHole) return w.at(0) == frames::kMarker || w.at(1) == frames::kMarker;
    const frames::Symbol hole = w.at(0), closing = w.at(59);
    if (hole == frames::kNoPulse) return closing == frames::kMarker || closing == frames::kUnreadable;
    return hole == frames::kUnreadable && closing == frames::kMarker;
}

struct MarkerCheck {
    bool ok = true;
    bool late[kFrameLength] = {};
};

// The markers before 59: each on time, one late where the layout allows it,
// or unreadable (at most two); at least one on time. A window that starts on
// a later marker sees every marker one late and a data bit at 59, where a
// true frame has the marker that closes the minute; unreadable seconds can
// hide that data bit but never put the markers back on time.
MarkerCheck checkMarkers(const Layout& layout, const Window& w) {
    MarkerCheck c;
    int missing = 0, onTime = 0;
    for (int i = 0; i < layout.markerCount; ++i) {
        const int p = layout.markers[i];
        if (p == 59) continue;
        if (w.at(p) == frames::kMarker) {
            ++onTime;
        } else if (layout.markersMayBeLate && w.at(p + 1) == frames::kMarker) {
            c.late[p + 1] = true;
        } else if (w.at(p) == frames::kUnreadable || w.at(p) == frames::kNoPulse) {
            ++missing;
        } else {
            c.ok = false;
            return c;
        }
    }
    c.ok = missing <= 2 && !isPulse(w.at(59)) && onTime > 0;
    return c;
}

// Classic: a marker where none belongs, one tolerated (none counted where a
// late marker sits). NIST: a 1 or a marker in an always-zero second.
bool zerosHold(const Layout& layout, const Window& w, const MarkerCheck& markers) {
    int strays = 0;
    for (int i = 0; i < layout.zeroCount; ++i) {
        const int p = layout.zeros[i];
        if (markers.late[p]) continue;
        const frames::Symbol s = w.at(p);
        strays += layout.strict ? (s == frames::kOne || s == frames::kMarker) : s == frames::kMarker;
    }
    return strays <= (layout.strict ? 0 : 1);
}

// Every field bit must have been read: an unknown bit is not binary 0.
bool readFields(const Layout& layout, const Window& w, frames::FieldValues& values,
                double& dut1) {
    dut1 = 0.0;
    for (int i = 0; i < layout.bitCount; ++i) {
        const frames::FieldBit& b = layout.bits[i];
        const frames::Symbol s = w.at(b.position);
        const bool known = isPulse(s) || (!layout.strict && s == frames::kMarker);
        if (!known) return false;
        if (s != frames::kOne) continue;
        values[b.field] += b.weight;
        // Summed bit by bit in the order sent, as the value was always formed.
        if (b.field == Field::Dut1Tenths) dut1 += 0.1 * b.weight;
    }
    return true;
}

int daysInYear(int year) { return platform::isLeapYear(2000 + year) ? 366 : 365; }

bool fieldsInRange(const frames::FieldValues& v, FrameReading& f) {
    for (int d = 0; d < frames::kDigitFields; ++d) {
        if (v.value[d] > 9) return false;
        f.digits[d] = v.value[d];
    }
    if (v[Field::Dut1Tenths] > 9) return false;
    f.minute = 10 * v[Field::MinuteTens] + v[Field::MinuteUnits];
    f.hour = 10 * v[Field::HourTens] + v[Field::HourUnits];
    f.dayOfYear = 100 * v[Field::DayHundreds] + 10 * v[Field::DayTens] + v[Field::DayUnits];
    f.year = 10 * v[Field::YearTens] + v[Field::YearUnits];
    if (f.minute > 59 || f.hour > 23) return false;
    if (f.dayOfYear == 0 || f.dayOfYear > daysInYear(f.year)) return false;
    f.dut1Tenths = v[Field::Dut1Tenths];
    f.dut1Positive = v[Field::Dut1Positive] != 0;
    if (!f.dut1Positive) f.dut1 = -f.dut1;
    f.dst = v[Field::DaylightSaving];
    f.leapWarning = v[Field::LeapWarning] != 0;
    return true;
}

// A day and an hour either way: the minute on the air passes with a system
// clock set a day wrong or to a time zone's time, and a frame whose date
// was misread by more than that does not.
constexpr double kPlausibleSeconds = 25 * 3600.0;

bool nearClock(long long minuteUtc, int64_t nowUtc) {
    const double now = static_cast<double>(nowUtc);
    return std::fabs(static_cast<double>(minuteUtc) - now) <= kPlausibleSeconds;
}

}  // namespace

long long minuteUnixSeconds(int minute, int hour, int dayOfYear, int year) {
    platform::UtcFields fields;
    fields.minute = minute;
    fields.hour = hour;
    fields.dayOfMonth = dayOfYear;  // January's days carry through the months
    fields.yearsSince1900 = year + 100;
    return platform::utcSecondsFromFields(fields);
}

// ---------------------------------------------------------------- history

namespace {

// A second closed again began afresh: the tracker begins a second early
// only on a tick taken out of turn (a relock onto where the tick profile
// peaks, or the other station's tracker taking over), and drops the second
// in progress. The
// reading since stands on the phase the tracker now judges true; the one
// before straddled two seconds as sent, and its edge was a neighbour's
// pulse as often as this second's. So the later reading wins, whichever
// symbols both are, unless it is unreadable: that founds nothing and
// replaces nothing.
bool betterFounded(frames::Symbol later) { return later != frames::kUnreadable; }

// The next second is stamped 0.9 s after the newest at the soonest: the
// classifier closes a second 95 blocks after its start, and a new one
// starts at most six blocks back (the flywheel's, or the other station's
// tracker taking over). A stamp nearer than this is the newest second's.
constexpr double kSameSecondSeconds = 0.6;
// A stamp two seconds or more after the newest leaves the seconds between
// lost (a relock drops the second in progress), each held as unreadable so
// that every window keeps its seconds at their places in the minute. As
// the flywheel closes a second every second, a relock loses one at most;
// the longest gap filled only keeps a stray stamp from filling the history
// and the trace with unreadable seconds.
constexpr double kShortestGapSeconds = 2.0;
constexpr double kLongestGapSeconds = 21.0;

}  // namespace

int SymbolHistory::record(frames::Symbol symbol, int64_t secondStart) {
    int fillers = 0;
    if (m_count > 0) {
        const int newest = (m_head + kSize - 1) % kSize;
        const double dt = static_cast<double>(secondStart - m_starts[newest]) / m_sampleRate;
        if (std::fabs(dt) < kSameSecondSeconds) {
            if (betterFounded(symbol)) {
                m_symbols[newest] = symbol;
                m_starts[newest] = secondStart;
            }
            return -1;
        }
        const double gap = std::round(dt);
        if (gap >= kShortestGapSeconds && gap <= kLongestGapSeconds) {
            const int64_t base = m_starts[newest];
            fillers = static_cast<int>(gap) - 1;
            for (int k = 1; k <= fillers; ++k) {
                append(frames::kUnreadable, base + std::llround(k * m_sampleRate));
            }
        }
    }
    append(symbol, secondStart);
    return fillers;
}

void SymbolHistory::append(frames::Symbol symbol, int64_t secondStart) {
    m_symbols[m_head] = symbol;
    m_starts[m_head] = secondStart;
    ++m_count;
    m_head = (m_head + 1) % kSize;
}

int SymbolHistory::slotOf(int offset, int i) const {
    const int held = static_cast<int>(std::min<int64_t>(m_count, kSize));
    return ((m_head - held + kSize) % kSize + offset + i) % kSize;
}

frames::Symbol SymbolHistory::symbolAt(int offset, int i) const {
    return m_symbols[slotOf(offset, i)];
}
int64_t SymbolHistory::startAt(int offset, int i) const { return m_starts[slotOf(offset, i)]; }

// ---------------------------------------------------------------- frames

bool FrameSearch::search(const SymbolHistory& history, FrameReading& frame,
                         const FrameReading* last) const {
    const int64_t n = history.count();
    if (n < kFrameLength) return false;
    const int first = n >= SymbolHistory::kSize ? kFrameLength : static_cast<int>(n) - kFrameLength;
    if (tryWindow(history, first, frame)) return true;
    if (last != nullptr && foretold(history, *last, frame)) return true;
    for (int offset = first - 1; offset >= 0; --offset) {
        if (tryWindow(history, offset, frame)) return true;
    }
    return false;
}

namespace {

// Second 0's own stamp, unless the minute's seconds, each less its place,
// put it more than a block elsewhere: then their median. A second 0 stamped
// a block or two early by noise, or some seconds of a lock a few blocks off,
// move the median not at all; a sound card 100 ppm off moves it by 3 ms,
// which the stamp's own block grid hides.
int64_t steadyStartOf(const SymbolHistory& history, int offset) {
    std::array<int64_t, kFrameLength> starts{};
    for (int p = 0; p < kFrameLength; ++p) {
        starts[p] = history.startAt(offset, p) - std::llround(p * history.sampleRate());
    }
    std::nth_element(starts.begin(), starts.begin() + kFrameLength / 2, starts.end());
    const int64_t median = starts[kFrameLength / 2];
    const int64_t own = history.startAt(offset, 0);
    const int64_t block = std::llround(history.sampleRate() / 100.0);
    return std::llabs(own - median) <= block ? own : median;
}

// Of the 60 seconds, at least this many read (neither unreadable nor a
// pulse lost), and at most
// this many of them read otherwise than the foretold minute sends them. A
// window a second off, or a wrong minute, disagrees in far more: the
// markers alone then miss by seven.
constexpr int kForetoldRead = 48;
constexpr int kForetoldDisagreements = 3;

frames::FieldValues valuesOf(const FrameReading& f) {
    return frames::fieldValuesOf(f.minute, f.hour, f.dayOfYear, f.year, f.dut1Positive,
                                 f.dut1Tenths, f.dst, f.leapWarning);
}

// The minute `minutes` after `last`, or false when it is another day.
bool laterSameDay(const FrameReading& last, long long minutes, FrameReading& f) {
    f = last;
    f.minuteUtc = last.minuteUtc + 60 * minutes;
    platform::UtcFields t;
    if (!platform::utcFieldsFromSeconds(f.minuteUtc, t)) return false;
    if (t.dayOfYear + 1 != last.dayOfYear || t.yearsSince1900 - 100 != last.year) return false;
    f.minute = t.minute;
    f.hour = t.hour;
    return true;
}

}  // namespace

bool FrameSearch::foretold(const SymbolHistory& history, const FrameReading& last,
                           FrameReading& frame) const {
    const int64_t n = history.count();
    if (n < kFrameLength || last.layout == nullptr) return false;
    const int offset = static_cast<int>(std::min<int64_t>(n, SymbolHistory::kSize)) - kFrameLength;
    const Window w{history, offset};
    const double seconds =
        static_cast<double>(history.startAt(offset, 0) - last.startSample) / history.sampleRate();
    const long long minutes = std::llround(seconds / 60.0);
    if (minutes < 1 || std::fabs(seconds - 60.0 * static_cast<double>(minutes)) > 0.5) return false;
    FrameReading f;
    if (!laterSameDay(last, minutes, f)) return false;
    const frames::FieldValues values = valuesOf(f);
    std::array<frames::Symbol, kFrameLength> sent{};
    frames::encodeFrame(*f.layout, values, sent);
    // The time of day is what moved on: every one of its bits that was read
    // must agree, lest a minute next to the true one pass.
    bool timeOfDay[kFrameLength] = {};
    for (int i = 0; i < f.layout->bitCount; ++i) {
        const frames::FieldBit& b = f.layout->bits[i];
        timeOfDay[b.position] = b.field == Field::MinuteTens || b.field == Field::MinuteUnits ||
                                b.field == Field::HourTens || b.field == Field::HourUnits;
    }
    int read = 0, disagreements = 0;
    for (int p = 0; p < kFrameLength; ++p) {
        if (w.at(p) == frames::kUnreadable) continue;
        // No pulse where one was sent is a pulse lost (at the bottom of a
        // fade the subcarrier goes under the noise), not another bit read.
        if (w.at(p) == frames::kNoPulse && sent[p] != frames::kNoPulse) continue;
        ++read;
        if (w.at(p) == sent[p]) continue;
        if (timeOfDay[p]) return false;
        ++disagreements;
    }
    if (read < kForetoldRead || disagreements > kForetoldDisagreements) return false;
    for (int d = 0; d < frames::kDigitFields; ++d) f.digits[d] = values.value[d];
    f.startSample = history.startAt(offset, 0);
    f.steadyStart = steadyStartOf(history, offset);
    frame = f;
    return true;
}

// A frame reads every field bit, so no more than 22 of its seconds go
// unread (21 in the classic layout): a window with more than this many
// holds no signal, and is passed over before the layouts' checks.
constexpr int kNoSignalUnreadable = 40;

bool FrameSearch::tryWindow(const SymbolHistory& history, int offset, FrameReading& frame) const {
    const Window w{history, offset};
    // Three seconds tell most windows apart from a frame's start: asked first,
    // as every window of the history is tried each second.
    const bool anyReference = std::any_of(std::begin(frames::kLayouts), std::end(frames::kLayouts),
                                          [&](const Layout* l) { return referenceHolds(*l, w); });
    if (!anyReference) return false;
    int unreadable = 0;
    for (int p = 0; p < kFrameLength; ++p) unreadable += w.at(p) == frames::kUnreadable;
    if (unreadable > kNoSignalUnreadable) return false;

    for (const Layout* layout : frames::kLayouts) {
        if (!referenceHolds(*layout, w)) continue;
        const MarkerCheck markers = checkMarkers(*layout, w);
        if (!markers.ok || !zerosHold(*layout, w, markers)) continue;
        frames::FieldValues values;
        FrameReading f;
        if (!readFields(*layout, w, values, f.dut1) || !fieldsInRange(values, f)) continue;
        f.layout = layout;
        f.minuteUtc = minuteUnixSeconds(f.minute, f.hour, f.dayOfYear, f.year);
        if (m_now && !nearClock(f.minuteUtc, m_now())) continue;
        f.startSample = history.startAt(offset, 0);
        f.steadyStart = steadyStartOf(history, offset);
        frame = f;
        return true;
    }
    return false;
}
