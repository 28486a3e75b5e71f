/*
 * Turns a Status into JSON text and replaces the status file with it. refreshed decides whether a
 * write is due; write first updates the last trusted time, then formats, then records the cadence
 * and state that the next refreshed compares against. The helpers return values already in JSON
 * form, and field only joins them to their keys.
 */
#include "output/status_file.h"

#include <cmath>
#include <cstdio>

#include "calendar.h"
#include "platform/files.h"

namespace {

bool fullDecode(const Status& status) { return status.mode == Status::Mode::FullDecode; }

// Tick-sync has no frame confidence to compare, so finding the minute is its test. In full decode
// the utc check matters on its own: with minConfidence 0, a run without a time would otherwise
// pass.
bool trusted(const Status& status) {
    if (!fullDecode(status)) return status.ticks.minuteFound;
    return status.decoder.utc != 0 && status.decoder.frame.confidence >= status.minConfidence;
}

const char* stateOf(const Status& status) {
    if (trusted(status)) return "decided";
    const bool heard = fullDecode(status) ? status.decoder.utc != 0 : status.ticks.anchored;
    return heard ? "locked" : "listening";
}

// Meaningful only when trusted(status) holds, which write checks first.
long long trustedUtcOf(const Status& status) {
    return fullDecode(status) ? status.decoder.utc : status.ticks.targetUtc;
}

// The result carries its own JSON quotes, so it goes to field as it is. A negative millis leaves
// the fraction out.
std::string isoTime(long long utc, int millis = -1) {
    platform::UtcFields f;
    platform::utcFieldsFromSeconds(utc, f);
    char text[80];
    if (millis < 0) {
        std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02dZ\"",
                      f.yearsSince1900 + 1900, f.month + 1, f.dayOfMonth, f.hour, f.minute,
                      f.second);
    } else {
        std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"",
                      f.yearsSince1900 + 1900, f.month + 1, f.dayOfMonth, f.hour, f.minute,
                      f.second, millis);
    }
    return text;
}

// JSON has no NaN: a figure not yet known is null.
std::string number(double value, const char* format) {
    if (!std::isfinite(value)) return "null";
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The value must already be valid JSON. The last field takes no comma, since JSON allows none
// before the closing brace.
void field(std::string& out, const char* key, const std::string& value, bool last = false) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
}

// Nothing is escaped, so the text must hold no quote, backslash or control character.
std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

// Lower case, as a monitor's rules match it.
const char* layoutName(frames::LayoutId id) {
    return id == frames::LayoutId::Nist ? "nist" : "classic";
}

}  // namespace

std::string formatStatusJson(const Status& status, long long lastTrustedUtc,
                             std::chrono::system_clock::time_point written) {
    using namespace std::chrono;
    const bool full = fullDecode(status);
    const DecoderStatus& d = status.decoder;
    const long long writtenMs = duration_cast<milliseconds>(written.time_since_epoch()).count();
    // Rounds down before 1970 too, so the milliseconds left over stay within 0 to 999: -1 ms gives
    // second -1 and 999 ms, where plain division would give 0 and -1.
    const long long writtenS = writtenMs >= 0 ? writtenMs / 1000 : (writtenMs - 999) / 1000;
    const bool decoded = full && d.utc != 0;
    std::string out = "{\n";
    field(out, "state", quoted(stateOf(status)));
    field(out, "mode", quoted(full ? "full-decode" : "tick-sync"));
    field(out, "station", quoted(d.station));
    field(out, "band_khz", std::to_string(status.freqKhz));
    field(out, "layout", d.frame.valid ? quoted(layoutName(d.frame.layout)) : "null");
    // The last trusted time stays after trust is lost, so it can be old while state says
    // "listening".
    field(out, "time", lastTrustedUtc != 0 ? isoTime(lastTrustedUtc) : "null");
    field(out, "confidence", std::to_string(full ? d.frame.confidence : 0));
    field(out, "confidence_needed", std::to_string(status.minConfidence));
    field(out, "offset_ms", decoded ? number(status.offsetNs / 1e6, "%.3f") : "null");
    // An unknown scatter is NaN and stays NaN when scaled, so number writes null.
    field(out, "second_error_ms", number(d.fitErrorSeconds * 1e3, "%.4f"));
    field(out, "tick_snr_db", number(d.tickSnrDb, "%.1f"));
    field(out, "card_ppm", number(d.cardPpm, "%.2f"));
    field(out, "refclock_samples",
          status.refclockSamples >= 0 ? std::to_string(status.refclockSamples) : "null");
    field(out, "clock_set", (full ? status.clockSet : status.ticks.clockSet) ? "true" : "false");
    field(out, "written", isoTime(writtenS, static_cast<int>(writtenMs - writtenS * 1000)));
    const bool across = full && d.across.found;
    field(out, "time_source", !decoded ? "null" : quoted(d.decided ? "decision" : "frames"));
    field(out, "across_minutes", across ? std::to_string(d.across.minutesHeard) : "null");
    field(out, "across_margin", across ? number(d.across.margin, "%.1f") : "null", true);
    out += "}\n";
    return out;
}

void StatusFile::refreshed(const Status& status, bool changed) {
    // The station is part of the key, so a change of station also forces a write. It must be built
    // exactly as write builds m_lastState, or every refresh would rewrite the file.
    const std::string state = std::string(stateOf(status)) + " " + status.decoder.station;
    if (changed || state != m_lastState || m_cadence.due(status.now)) write(status);
}

void StatusFile::write(const Status& status) {
    if (trusted(status)) m_lastTrustedUtc = trustedUtcOf(status);
    std::string error;
    const std::string text = formatStatusJson(status, m_lastTrustedUtc, m_wallClock());
    // Cadence and state are recorded before the outcome is known, so a failed write waits for the
    // next due time or change instead of being retried at each refresh.
    m_cadence.written(status.now);
    m_lastState = std::string(stateOf(status)) + " " + status.decoder.station;
    if (platform::replaceFileAtomically(m_path, text, error, platform::FileReaders::Everyone)) {
        m_lastError.clear();
        return;
    }
    // A repeated error is printed once; a success clears m_lastError, so the same failure later is
    // printed again.
    if (error != m_lastError) std::fprintf(stderr, "Status file %s: %s\n", m_path.c_str(), error.c_str());
    m_lastError = error;
}
