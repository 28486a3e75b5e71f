/*
 * Turns a Status into text: a coloured terminal panel redrawn in place, or a plain log line, each
 * for full decoding and for tick-sync. Nothing is printed or remembered here except by
 * MinuteCadence, which tells a caller when the next log line is due. The panel and log versions
 * share the small text helpers and test the tick states in the same order, so a state added to one
 * needs its place in the other. The current instant comes in with the Status, so the parts of one
 * output agree on it.
 */
#include "output/panels.h"

#include <cmath>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "calendar.h"

namespace {

// These must equal the line breaks a panel writes on every path, since the next redraw moves the
// cursor up by this many. One line more or less in a branch would make the panel creep down the
// screen or overwrite the text above it.
constexpr int kFullPanelLines = 4;
constexpr int kTickPanelLines = 3;
constexpr int kBarCells = 20;

// Appends printf-style text of any length; the attribute has the compiler check the arguments
// against the format. Text up to 255 characters is taken from the stack buffer, and longer text is
// formatted again into a string of the size the first pass reported. A formatting error appends
// nothing.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length <= 0) return;
    if (static_cast<size_t>(length) < sizeof buffer) {
        out.append(buffer, static_cast<size_t>(length));
        return;
    }
    // The extra character is room for the terminator that vsnprintf writes, which the final append
    // leaves out. The argument list is started afresh because the first pass has used it up.
    std::string large(static_cast<size_t>(length) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(&large[0], large.size(), format, args);
    va_end(args);
    out.append(large, 0, static_cast<size_t>(length));
}

// The glyph is a string because the bar's blocks take several bytes each in UTF-8. A count of zero
// or less appends nothing.
void appendRepeated(std::string& out, const char* glyph, int times) {
    for (int i = 0; i < times; ++i) out += glyph;
}

// The first panel has nothing of its own above it to overwrite, so the cursor stays where it is.
// Later ones go up and back to column one.
void appendCursorUp(std::string& out, bool first, int lines) {
    if (!first) appendf(out, "\x1b[%dA\r", lines);
}

// Outside years 0..9999 the fields stay zero; no real time gets there.
platform::UtcFields utcFields(long long utc) {
    platform::UtcFields fields;
    platform::utcFieldsFromSeconds(utc, fields);
    return fields;
}

// The platform's fields count years from 1900 and months from 0, so 126 and 0 print as 2026-01.
void appendDateTime(std::string& out, const platform::UtcFields& f) {
    appendf(out, "%04d-%02d-%02d %02d:%02d:%02d", f.yearsSince1900 + 1900, f.month + 1,
            f.dayOfMonth, f.hour, f.minute, f.second);
}

// Single precision throughout, so a signal of 0 gives -0.0 dB as the figure.
float snrDb(float signal) {
    // At a signal of 1 the logarithm below would be of 0, and above 1 of a negative number, so the
    // figure is fixed here. Below that, 0.5 gives about 3 dB and 0.9 gives 10 dB.
    if (signal >= 0.9999f) return 30.0f;
    return -10.0f * std::log10(1.0f - signal);
}

// The thresholds match a signal of 0.9 for green and about 0.5 for yellow.
const char* snrColour(float snr) {
    if (snr >= 10.0f) return "\x1b[32m";
    if (snr >= 3.0f) return "\x1b[33m";
    return "\x1b[31m";  // NaN lands here too
}

// Rounded cell count. A signal outside 0..1 (or NaN) never reaches the panel in
// practice; clamping keeps the bar 20 cells wide and the conversion defined.
int barCells(float signal) {
    // The added half makes the cut to an integer round to nearest: 0.52 gives 10.9 and so 10
    // cells, 0.53 gives 11.1 and so 11.
    const float r = signal * kBarCells + 0.5f;
    // Written as a negated comparison so that NaN is caught too; a plain test for below zero would
    // let it through to the integer conversion, which is undefined for it.
    if (!(r >= 0.0f)) return 0;
    if (r >= kBarCells) return kBarCells;
    return static_cast<int>(r);
}

// "  delay 8.4 ms", or nothing while no delay is configured.
std::string delayText(double delayMs) {
    std::string out;
    if (delayMs != 0.0) appendf(out, "  delay %.1f ms", delayMs);
    return out;
}

// Only a band chosen by ear is named; a band set by hand shows as before.
std::string bandText(const Status& status) {
    return status.bandNote.empty() ? "" : "  band " + status.bandNote;
}

// "  carrier +500.7 Hz", "(envelope)" after it while the loop is out of lock;
// nothing without I/Q.
std::string carrierText(const DecoderStatus& view) {
    std::string out;
    if (std::isfinite(view.carrierHz)) {
        appendf(out, "  carrier %+.1f Hz%s", view.carrierHz,
                view.carrierLocked ? "" : " (envelope)");
    }
    return out;
}

// "  card +25.3 ppm", or nothing while the ticks have not measured it.
std::string cardRateText(double ppm) {
    std::string out;
    // A rate that would round to zero is replaced by a positive zero, so that -0.03 shows as +0.0
    // and not as -0.0.
    if (std::isfinite(ppm)) appendf(out, "  card %+.1f ppm", std::fabs(ppm) < 0.05 ? 0.0 : ppm);
    return out;
}

// The day of year is the shown date's, not the decoded frame's, which lags
// behind it for the minute after midnight.
void appendTimeLine(std::string& out, long long utc, const WwvTime& frame, int minConfidence,
                    double delayMs, double cardPpm) {
    // Bold once the confidence reaches the minimum, yellow until then; the reset after "UTC" ends
    // it, so the rest of the line is plain.
    out += frame.confidence >= minConfidence ? "\x1b[1m" : "\x1b[33m";
    const platform::UtcFields shown = utcFields(utc);
    appendDateTime(out, shown);
    // The platform's day of year starts at 0, hence the added 1. The closing escape clears the
    // rest of the row, where a longer line from the last redraw may still stand.
    appendf(out, " UTC\x1b[0m  Day %03d  UT1%+.1fs%s%s%s\x1b[K\n", shown.dayOfYear + 1,
            frame.dut1, stationNote(frame), delayText(delayMs).c_str(),
            cardRateText(cardPpm).c_str());
}

void appendBitRowLine(std::string& out, const SymbolRow& row) {
    appendf(out, "\x1b[2m[%s]\x1b[0m  %lld bit%s received\x1b[K\n", row.symbols,
            static_cast<long long>(row.received), row.received == 1 ? "" : "s");
}

void appendFrameStatusLine(std::string& out, const WwvTime& frame, bool clockSet,
                           int minConfidence, const std::string& refclockNote) {
    // The order of the cases decides what is shown when several hold. The refclock note comes
    // before a set clock, but only at sufficient confidence; a clock already set hides a later
    // drop in confidence. With confidence 1 and a minimum of 2 the candidate line reads "1/2
    // frames needed".
    if (!refclockNote.empty() && frame.confidence >= minConfidence) {
        appendf(out, "\x1b[1m\x1b[32mLOCKED\x1b[0m  \u2014 %d frames  \u2192 %s\x1b[K\n",
                frame.confidence, refclockNote.c_str());
    } else if (clockSet) {
        out += "\x1b[1m\x1b[32mLOCKED\x1b[0m  \u2014 clock set successfully\x1b[K\n";
    } else if (frame.confidence < minConfidence) {
        appendf(out,
                "\x1b[33mCandidate frame\x1b[0m  \u2014 confirming (%d/%d frames needed)\x1b[K\n",
                frame.confidence, minConfidence);
    } else {
        appendf(out, "\x1b[1m\x1b[32mLOCKED\x1b[0m  \u2014 %d consecutive frames confirmed\x1b[K\n",
                frame.confidence);
    }
}

// The time decided across minutes, as the lines say it: where it is the
// time shown, or before any time while it has weighed a whole minute and
// no frame came of it.
std::string acrossText(const DecoderStatus::AcrossMinutes& across) {
    std::string out;
    appendf(out, "across %d min, margin %.1f", across.minutesHeard, across.margin);
    return out;
}

// Shared by the panel and the log, so both begin to show the weighing at the same point. Once a
// time is shown this is false, and the decision is then told by acrossText() instead.
bool acrossWeighed(const DecoderStatus& view) {
    return view.utc == 0 && view.across.found && view.across.minutesWhole >= 1;
}

std::string acrossProgressText(const DecoderStatus::AcrossMinutes& across) {
    std::string out;
    appendf(out, "%d min heard, margin %.1f (%.0f to trust)", across.minutesHeard, across.margin,
            MinuteDecision::kTrustedMargin);
    return out;
}

// Takes the cases in the same order as appendFrameStatusLine(), with the minutes and margin in
// place of the frame count. A change to the order in one belongs in the other.
void appendDecidedStatusLine(std::string& out, const DecoderStatus& view, bool clockSet,
                             int minConfidence, const std::string& refclockNote) {
    const std::string across = acrossText(view.across);
    const int confidence = view.frame.confidence;
    if (!refclockNote.empty() && confidence >= minConfidence) {
        appendf(out, "\x1b[1m\x1b[32mLOCKED\x1b[0m  \u2014 %s  \u2192 %s\x1b[K\n", across.c_str(),
                refclockNote.c_str());
    } else if (clockSet) {
        out += "\x1b[1m\x1b[32mLOCKED\x1b[0m  \u2014 clock set successfully\x1b[K\n";
    } else if (confidence < minConfidence) {
        appendf(out,
                "\x1b[33mDecided time\x1b[0m  \u2014 %s, confirming (%d/%d needed)\x1b[K\n",
                across.c_str(), confidence, minConfidence);
    } else {
        appendf(out, "\x1b[1m\x1b[32mLOCKED\x1b[0m  \u2014 %s\x1b[K\n", across.c_str());
    }
}

void appendSearchStatusLine(std::string& out, const DecoderStatus& view) {
    // Tested from the least heard to the most, with the weighed minutes ahead of the plain symbol
    // count because they say more. Without them, 59 symbols still read as "59/60", and from 60 on
    // the line says that no frame sync was reached.
    if (view.symbolCount == 0) {
        out += "\x1b[33mWaiting for signal \u2014 no ticks detected yet\x1b[0m\x1b[K\n";
    } else if (acrossWeighed(view)) {
        appendf(out, "\x1b[33mDecoding \u2014 %s\x1b[0m\x1b[K\n",
                acrossProgressText(view.across).c_str());
    } else if (view.symbolCount > 59) {
        out += "\x1b[33mDecoding \u2014 frame sync not yet achieved\x1b[0m\x1b[K\n";
    } else {
        appendf(out, "\x1b[33mReceiving bits (%d/60 for first frame attempt)\x1b[0m\x1b[K\n",
                view.symbolCount);
    }
}

const char* dstText(int dst) {
    switch (dst) {
        case 0: return "Standard time";
        case 1: return "DST ends today";
        case 2: return "DST begins today";
        case 3: return "DST in effect";
        default: return "";  // a two-bit field; nothing else is ever decoded
    }
}

// The digits are stored minutes first but shown hours first: 4 7 0 2 1 2 3 2 6 becomes "02:47  Day
// 123  Year 2026". Each is copied as a character, so a place holding something other than a digit
// is shown as it is. The result is 25 characters, within the buffer.
std::string digitText(const DecoderStatus& view) {
    const char* d = view.digits;  // min tens, min units, hour tens, hour units, day x3, year x2
    char text[32];
    std::snprintf(text, sizeof text, "%c%c:%c%c  Day %c%c%c  Year 20%c%c", d[2], d[3], d[0], d[1],
                  d[4], d[5], d[6], d[7], d[8]);
    return text;
}

void appendDigitLine(std::string& out, long long utc, const WwvTime& frame,
                     const DecoderStatus& view) {
    const std::string digits = digitText(view);
    // A zero utc means that no time is known yet, so the count of stable digits takes the place of
    // the daylight-saving text and the confidence. Either branch writes one line, as the panel's
    // height requires.
    if (utc != 0) {
        appendf(out, "%s%s  BCD: %s  [conf:%d]\x1b[K\n", dstText(frame.dst),
                frame.leapSecond ? "  \x1b[33m\u26a0 Leap second\x1b[0m" : "", digits.c_str(),
                frame.confidence);
    } else {
        appendf(out, "BCD: \x1b[1m%s\x1b[0m  (%d/9 stable)\x1b[K\n", digits.c_str(),
                view.stableDigits);
    }
}

void appendTickClockLine(std::string& out, const TickSnap& snap,
                         std::chrono::steady_clock::time_point now) {
    // The clock line runs on from the last tick by the steady time since, so it keeps moving when
    // ticks are missed. The fraction is cut: 2.7 s after a tick labelled 12:00:05 it shows
    // 12:00:07.
    const double elapsedNs = static_cast<double>((now - snap.lastTickSteady).count());
    const long long t = snap.lastTickUtc + static_cast<long long>(elapsedNs / 1e9);
    out += snap.clockSet ? "\x1b[1m" : "";
    appendDateTime(out, utcFields(t));
    appendf(out, " UTC\x1b[0m  [ticks: %lld]%s\x1b[K\n", static_cast<long long>(snap.tickCount),
            snap.systemClockAnchor ? "  \x1b[2m(system-clock anchor)\x1b[0m" : "");
}

// How far off the anchor was, once the radio's minute mark has shown it.
std::string radioNote(const TickSnap& snap) {
    // The offset is the radio's second less the anchor's, so a negative one means the anchor was
    // ahead. If the marked tick was labelled :03 and moved back to :00, the offset is -3 and the
    // note says 3 s fast. An anchor that agreed gets no note.
    if (!snap.minuteMarked || snap.radioOffset == 0) return "";
    std::string out;
    appendf(out, "  (radio%s: %s %lld s %s)", snap.minuteDecided ? ", across minutes" : "",
            snap.systemClockAnchor ? "system clock" : "--time",
            static_cast<long long>(std::llabs(snap.radioOffset)),
            snap.radioOffset < 0 ? "fast" : "slow");
    return out;
}

void appendTickLockedLine(std::string& out, const TickSnap& snap) {
    const platform::UtcFields f = utcFields(snap.targetUtc);
    appendf(out,
            "\x1b[1m\x1b[32mLOCKED\x1b[0m  \u2014 clock set to %02d:%02d:%02d UTC "
            "(tick-sync)%s\x1b[K\n",
            f.hour, f.minute, f.second, radioNote(snap).c_str());
}

// The minute is still the anchor's here, so the line names its source. The seconds are a literal
// :00, which relies on targetUtc being a whole minute.
void appendAwaitingMarkLine(std::string& out, const TickSnap& snap) {
    const platform::UtcFields f = utcFields(snap.targetUtc);
    appendf(out,
            "\x1b[33mWaiting for the radio's minute mark\x1b[0m  (%02d:%02d:00 UTC by %s)\x1b[K\n",
            f.hour, f.minute, snap.systemClockAnchor ? "the system clock" : "--time");
}

void appendAwaitingPhaseLine(std::string& out, const TickSnap& snap) {
    const platform::UtcFields f = utcFields(snap.targetUtc);
    appendf(out,
            "\x1b[33mWaiting for the seconds' phase to lock\x1b[0m  (%02d:%02d:00 UTC)\x1b[K\n",
            f.hour, f.minute);
}

// The instant the clock would be set to right now, as it would be set
// (foundClockValue), plus the signal's delay.
long long wouldSetNs(const TickSnap& snap, std::chrono::steady_clock::time_point now) {
    // The signal is heard late by the delay, so the true time is that much further on: with 8.4
    // ms, a tick heard as 12:00:00 gives 12:00:00.008 on the line. The panel and the log both take
    // their figure from here.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               foundClockValue(snap, now).time_since_epoch())
               .count() +
           snap.delayNs;
}

void appendWouldSetLine(std::string& out, const TickSnap& snap,
                        std::chrono::steady_clock::time_point now) {
    const long long n = wouldSetNs(snap, now);
    const platform::UtcFields f = utcFields(n / 1000000000LL);
    // The milliseconds are cut, not rounded, so they stay within three digits: 999.9 ms shows as
    // 999 and never as 1000 beside an unchanged second.
    appendf(out,
            "\x1b[33mWould set: %02d:%02d:%02d.%03d UTC\x1b[0m%s  (run as root, or enable "
            "setSystemClock)\x1b[K\n",
            f.hour, f.minute, f.second, static_cast<int>((n / 1000000LL) % 1000),
            delayText(static_cast<double>(snap.delayNs) / 1e6).c_str());
}

// Counted from the last tick, not from the running clock line. A last tick on
// a whole minute (r = 0) names the following minute, which is then a full
// 60 s away; "0 s" beside a minute that is still to come would contradict it.
void appendCountdownLine(std::string& out, const TickSnap& snap) {
    const long long minuteIndex = snap.lastTickUtc / 60;
    const long long r = snap.lastTickUtc - 60 * minuteIndex;
    const platform::UtcFields next = utcFields((minuteIndex + 1) * 60);
    // A last tick at 12:34:56 gives 12:35:00 and 4 s. Up to the second tick the line asks for
    // three, since takeTick() looks for a whole minute only from the third on.
    appendf(out, "Next minute: %02d:%02d:00 UTC  (%d s)  [%s]\x1b[K\n", next.hour, next.minute,
            static_cast<int>(60 - r), snap.tickCount <= 2 ? "need 3 ticks" : "waiting...");
}

}  // namespace

float signalSnrDb(float signal) { return snrDb(signal); }

// Builds the line that both panels open with. The filled and empty cells together are always 20,
// so the figures after the bar keep their column. Both panels pass the band text joined to the
// carrier text as the last argument.
std::string formatPanelHeader(float signal, long long freqKhz, const std::string& carrier) {
    const float snr = snrDb(signal);
    const int filled = barCells(signal);
    std::string out = "\x1b[1mtirnwade ";
    out += kVersion;
    out += "\x1b[0m   ";
    // With no filled cell there is nothing to colour; the dim code that follows sets the empty
    // part either way.
    if (filled > 0) out += snrColour(snr);
    appendRepeated(out, "\u2588", filled);
    out += "\x1b[2m";
    appendRepeated(out, "\u2591", kBarCells - filled);
    out += "\x1b[0m";
    appendf(out, " SNR:%4.1f dB   %lld kHz%s\x1b[K\n", static_cast<double>(snr), freqKhz,
            carrier.c_str());
    return out;
}

// Builds the four lines of the full panel: the header, two lines that depend on whether a time is
// known, and the digit line. Pass first as true only when no earlier panel stands directly above
// the cursor, as otherwise it is drawn below the old one.
std::string formatDisplay(bool first, const Status& status) {
    const DecoderStatus& view = status.decoder;
    std::string out;
    appendCursorUp(out, first, kFullPanelLines);
    out += formatPanelHeader(status.signal, status.freqKhz,
                             carrierText(status.decoder) + bandText(status));
    if (view.utc != 0) {
        appendTimeLine(out, view.utc, view.frame, status.minConfidence, status.delayMs,
                       view.cardPpm);
        // The flag picks only the status line; the time line above it is the same for both
        // sources.
        if (view.decided) {
            appendDecidedStatusLine(out, view, status.clockSet, status.minConfidence,
                                    status.refclockNote);
        } else {
            appendFrameStatusLine(out, view.frame, status.clockSet, status.minConfidence,
                                  status.refclockNote);
        }
    } else {
        appendBitRowLine(out, view.symbols);
        appendSearchStatusLine(out, view);
    }
    appendDigitLine(out, view.utc, view.frame, view);
    return out;
}

std::string formatTickDisplay(bool first, const Status& status) {
    const TickSnap& snap = status.ticks;
    std::string out;
    appendCursorUp(out, first, kTickPanelLines);
    out += formatPanelHeader(status.signal, status.freqKhz,
                             carrierText(status.decoder) + bandText(status));
    // Before the first tick the snapshot's tick times mean nothing, so no clock is worked out from
    // them. Two lines are written here to make up the usual three with the header.
    if (!snap.anchored) {
        out += "\x1b[33mNo ticks detected yet...\x1b[0m\x1b[K\n";
        out += "\x1b[33mSearching for WWV 1 kHz ticks...\x1b[0m\x1b[K\n";
        return out;
    }
    appendTickClockLine(out, snap, status.now);
    // A set clock is tested first because the minute may still count as found then. Of the two
    // waits the mark comes before the phase, and only a found minute with neither outstanding
    // shows the time that would be set.
    if (snap.clockSet) {
        appendTickLockedLine(out, snap);
    } else if (snap.minuteFound && snap.awaitingMark) {
        appendAwaitingMarkLine(out, snap);
    } else if (snap.minuteFound && snap.awaitingPhase) {
        appendAwaitingPhaseLine(out, snap);
    } else if (snap.minuteFound) {
        appendWouldSetLine(out, snap, status.now);
    } else {
        appendCountdownLine(out, snap);
    }
    return out;
}

// The station is used as an index without a check, so it must be one that kStationProfiles holds.
const char* stationOf(const WwvTime& frame) { return kStationProfiles[frame.station]->name; }

// The panels and the trace always meant WWV; they name the station only when
// it is the other one.
const char* stationNote(const WwvTime& frame) { return frame.station == 0 ? "" : "  WWVH"; }

// Writes one line that ends in a single line break, with none of the panel's escape codes, so it
// suits a file. Before any time is known it reports reception instead, with the progress of the
// weighing where there is some.
std::string formatFullDecodeLogLine(const Status& status) {
    const DecoderStatus& view = status.decoder;
    const WwvTime& frame = view.frame;
    std::string out;
    if (view.utc == 0) {
        // The text pointers taken from temporary strings here stay valid because the temporaries
        // live until the whole call has ended. Moving one into a variable of pointer type
        // beforehand would leave it dangling.
        appendf(out, "no time yet  %s  SNR %.1f dB  %lld bit%s received%s%s%s\n", stationOf(frame),
                static_cast<double>(snrDb(status.signal)),
                static_cast<long long>(view.symbols.received),
                view.symbols.received == 1 ? "" : "s",
                acrossWeighed(view) ? ("  " + acrossProgressText(view.across)).c_str() : "",
                carrierText(view).c_str(), bandText(status).c_str());
        return out;
    }
    appendDateTime(out, utcFields(view.utc));
    appendf(out, " UTC  %s  confidence %d/%d%s  offset %+lld ms%s%s%s%s", stationOf(frame),
            frame.confidence, status.minConfidence,
            view.decided ? ("  " + acrossText(view.across)).c_str() : "", status.offsetMs,
            delayText(status.delayMs).c_str(), cardRateText(view.cardPpm).c_str(),
            carrierText(view).c_str(), status.clockSet ? "  clock set" : "");
    // Where the samples go, as the panel says it once the time is trusted.
    if (!status.refclockNote.empty() && frame.confidence >= status.minConfidence) {
        out += "  \u2192 " + status.refclockNote;
    }
    out += bandText(status) + "\n";
    return out;
}

// The tick panel's state as one plain line, with the cases in the order formatTickDisplay() tests
// them.
std::string formatTickLogLine(const Status& status) {
    const TickSnap& snap = status.ticks;
    const std::chrono::steady_clock::time_point now = status.now;
    std::string out;
    if (!snap.anchored) {
        appendf(out, "tick-sync  no ticks yet  SNR %.1f dB%s\n",
                static_cast<double>(snrDb(status.signal)), bandText(status).c_str());
        return out;
    }
    // Cut to the whole second like the panel's clock line, so both show the same one. The count is
    // divided as nanoseconds, which relies on steady_clock counting in them.
    const long long t = snap.lastTickUtc + (now - snap.lastTickSteady).count() / 1000000000LL;
    appendDateTime(out, utcFields(t));
    appendf(out, " UTC  tick-sync  ticks %lld  ", static_cast<long long>(snap.tickCount));
    if (snap.clockSet) {
        const platform::UtcFields f = utcFields(snap.targetUtc);
        appendf(out, "clock set to %02d:%02d:%02d UTC%s", f.hour, f.minute, f.second,
                radioNote(snap).c_str());
    } else if (snap.minuteFound && snap.awaitingMark) {
        const platform::UtcFields f = utcFields(snap.targetUtc);
        appendf(out, "waiting for the radio's minute mark (%02d:%02d:00 UTC by %s)", f.hour,
                f.minute, snap.systemClockAnchor ? "the system clock" : "--time");
    } else if (snap.minuteFound && snap.awaitingPhase) {
        const platform::UtcFields f = utcFields(snap.targetUtc);
        appendf(out, "waiting for the seconds' phase to lock (%02d:%02d:00 UTC)", f.hour,
                f.minute);
    } else if (snap.minuteFound) {
        const long long n = wouldSetNs(snap, now);
        const platform::UtcFields f = utcFields(n / 1000000000LL);
        appendf(out, "would set %02d:%02d:%02d.%03d UTC%s (run as root, or enable setSystemClock)",
                f.hour, f.minute, f.second, static_cast<int>((n / 1000000LL) % 1000),
                delayText(static_cast<double>(snap.delayNs) / 1e6).c_str());
    } else {
        // The minute after the last tick's, as in the panel's countdown: 12:34:56 gives 12:35:00,
        // and a tick exactly on 12:35:00 gives 12:36:00.
        const platform::UtcFields next = utcFields((snap.lastTickUtc / 60 + 1) * 60);
        const char* waiting = snap.tickCount <= 2 ? "need 3 ticks before" : "waiting for";
        appendf(out, "%s %02d:%02d:00 UTC", waiting, next.hour, next.minute);
    }
    if (snap.systemClockAnchor) out += "  (system-clock anchor)";
    out += bandText(status) + "\n";
    return out;
}

// True until the first line has been written, then again a minute or more after the last. The flag
// is needed because a steady clock's zero is arbitrary: soon after a start, the time since a blank
// m_last could be under a minute. Asking changes nothing, so a caller may poll freely.
bool MinuteCadence::due(std::chrono::steady_clock::time_point now) const {
    return !m_started || now - m_last >= std::chrono::minutes(1);
}

// To be called once a line is out, or due() stays true and every poll writes another. The next
// minute counts from this instant and not from a fixed grid: a line written 61.5 s after the first
// puts the next at 121.5 s. Being steady time, it is not disturbed when the system clock is set.
void MinuteCadence::written(std::chrono::steady_clock::time_point now) {
    m_started = true;
    m_last = now;
}
