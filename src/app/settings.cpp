// The settings file: a flat JSON object, read forgivingly and written in one
// fixed layout.
//
// The reader handles one object whose values are strings, numbers, booleans or
// null. It never reports anything: it stops at the first thing it cannot make
// sense of and uses the entries read so far. Commas are optional, any word
// starting with t or f is a boolean, and strings know only the two escapes the
// writer produces (\" and \\).
#include "app/settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/files.h"

namespace {

// One parsed value; only the field matching `type` is ever set.
struct JVal {
    char type = 'n';  // n null, b boolean, f number, s string, x number out of reach
    std::string str;
    double num = 0.0;
    bool boolVal = false;
};

using JMap = std::map<std::string, JVal>;

// C-locale character classes, independent of whatever locale is active.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) {
    return isDigit(c) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

class Reader {
public:
    explicit Reader(const std::string& text) : m_text(text) {}

    JMap readObject() {
        JMap entries;
        skipSpace();
        if (atEnd() || peek() != '{') return entries;
        ++m_pos;
        while (readMember(entries)) {
        }
        return entries;
    }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    void skipSpace() {
        while (!atEnd() && isSpace(peek())) ++m_pos;
    }

    void skipLetters() {
        while (!atEnd() && isLetter(peek())) ++m_pos;
    }

    // One step between members: false once the parse ends.
    bool readMember(JMap& entries) {
        skipSpace();
        if (atEnd()) return false;
        if (peek() == ',') {
            ++m_pos;
            return true;
        }
        if (peek() != '"') return false;  // "}" and anything unexpected

        // Keys have no escapes: the key ends at the very next quote.
        size_t close = m_text.find('"', m_pos + 1);
        if (close == std::string::npos) return false;
        std::string key = m_text.substr(m_pos + 1, close - m_pos - 1);
        m_pos = close + 1;

        skipSpace();
        if (atEnd() || peek() != ':') return false;
        ++m_pos;
        skipSpace();
        if (atEnd()) {
            entries[key] = JVal();
            return false;
        }
        entries[key] = readValue();
        return true;
    }

    JVal readValue() {
        char c = peek();
        if (c == '"') return readString();
        if (c == 't' || c == 'f') return readBool(c == 't');
        if (isDigit(c) || c == '-') return readNumber();
        // null, or something we cannot read. A non-letter stays put, so that the
        // caller sees it: a comma goes on, a "[" or "{" ends the parse.
        skipLetters();
        return JVal();
    }

    // Runs to the next unescaped quote, or to the end of the text. A backslash
    // always takes the next byte with it, but only \" and \\ are turned into
    // one byte; any other pair is kept as written.
    JVal readString() {
        JVal value;
        value.type = 's';
        ++m_pos;
        while (!atEnd() && peek() != '"') {
            char c = peek();
            ++m_pos;
            if (c == '\\' && !atEnd()) {
                char next = peek();
                ++m_pos;
                if (next != '"' && next != '\\') value.str += c;
                value.str += next;
            } else {
                value.str += c;
            }
        }
        if (!atEnd()) ++m_pos;
        return value;
    }

    JVal readBool(bool truth) {
        skipLetters();
        JVal value;
        value.type = 'b';
        value.boolVal = truth;
        return value;
    }

    // strtod takes the longest leading number of the token ("12-3" is 12). It
    // follows LC_NUMERIC, which is "C" here because the program never calls
    // setlocale. A token strtod rejects (no digits, as in a lone "-") or one that
    // overflows a double (1e999) is kept as a value of no kind, so its member
    // keeps its value, and reading goes on after the token.
    JVal readNumber() {
        size_t start = m_pos;
        while (!atEnd() && isNumberChar(peek())) ++m_pos;
        std::string token = m_text.substr(start, m_pos - start);

        char* end = nullptr;
        double number = std::strtod(token.c_str(), &end);
        JVal value;
        value.type = 'x';
        if (end == token.c_str() || std::isinf(number)) return value;
        value.type = 'f';
        value.num = number;
        return value;
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

// Each accessor returns the fallback (the member's current value) unless the
// key holds a value of the right kind.

std::string getStr(const JMap& entries, const char* key, const std::string& fallback) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.type != 's') return fallback;
    return it->second.str;
}

bool getBool(const JMap& entries, const char* key, bool fallback) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.type != 'b') return fallback;
    return it->second.boolVal;
}

// Numbers truncate toward zero. A number whose truncated value does not fit the
// member's type (NaN and infinities included) leaves the member unchanged: a
// cast of such a value would be undefined. The bounds are written so that NaN
// fails them.
int32_t getInt(const JMap& entries, const char* key, int32_t fallback) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.type != 'f') return fallback;
    double num = it->second.num;
    if (!(num > -2147483649.0 && num < 2147483648.0)) return fallback;
    return static_cast<int32_t>(num);
}

int64_t getInt64(const JMap& entries, const char* key, int64_t fallback) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.type != 'f') return fallback;
    double num = it->second.num;
    // -2^63 is a double and fits; no double lies between it and -2^63 - 1.
    if (!(num >= -9223372036854775808.0 && num < 9223372036854775808.0)) return fallback;
    return static_cast<int64_t>(num);
}

// Fractions are kept. A number outside lowest..highest (NaN included) leaves
// the member unchanged.
double getDouble(const JMap& entries, const char* key, double fallback, double lowest,
                 double highest) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.type != 'f') return fallback;
    const double num = it->second.num;
    return num >= lowest && num <= highest ? num : fallback;
}

// A coordinate within ±limit degrees, or null for "not known" (NaN).
double getCoordinate(const JMap& entries, const char* key, double fallback, double limit) {
    auto it = entries.find(key);
    if (it != entries.end() && it->second.type == 'n') return std::nan("");
    return getDouble(entries, key, fallback, -limit, limit);
}

// -1 (computed) or a fixed delay.
double getPropagationDelay(const JMap& entries, double fallback) {
    const double value = getDouble(entries, "propagationDelayMs", fallback, -1.0, 1000.0);
    return value == -1.0 || value >= 0.0 ? value : fallback;
}

// Only the two escapes the reader undoes; every other byte, control
// characters and UTF-8 included, is written as it is.
std::string escapeStr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string quoted(const std::string& text) { return "\"" + escapeStr(text) + "\""; }

const char* boolText(bool value) { return value ? "true" : "false"; }

// The fewest decimals that read back as the same double (40.6781, -1, 0.5);
// values too large or too small for that in 20 decimals take 17 significant
// digits, which always read back. NaN, which JSON cannot hold, is null.
std::string numberText(double value) {
    if (std::isnan(value)) return "null";
    char text[48];
    if (std::fabs(value) < 1e15) {
        for (int decimals = 0; decimals <= 20; ++decimals) {
            std::snprintf(text, sizeof text, "%.*f", decimals, value);
            if (std::strtod(text, nullptr) == value) return text;
        }
    }
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool readFile(const std::string& path, std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
    std::fclose(file);
    return true;
}

}  // namespace

std::string Settings::path() const {
    std::optional<std::string> base = platform::environmentVariable("HOME");
    if (!base) base = platform::environmentVariable("USERPROFILE");
    if (!base) base = ".";
    // Always a forward slash: Windows accepts C:\Users\name/.tirnwade as well.
    return *base + "/.tirnwade/settings.json";
}

void Settings::load() {
    std::string text;
    if (!readFile(path(), text)) return;
    loadFromText(text);
}

void Settings::loadFromText(const std::string& text) {
    const JMap entries = Reader(text).readObject();
    rigModel = getInt(entries, "rigModel", rigModel);
    rigPort = getStr(entries, "rigPort", rigPort);
    rigBaud = getInt(entries, "rigBaud", rigBaud);
    rigDataBits = getInt(entries, "rigDataBits", rigDataBits);
    rigStopBits = getInt(entries, "rigStopBits", rigStopBits);
    rigParity = getInt(entries, "rigParity", rigParity);
    rigHandshake = getInt(entries, "rigHandshake", rigHandshake);
    rigDtrState = getInt(entries, "rigDtrState", rigDtrState);
    rigRtsState = getInt(entries, "rigRtsState", rigRtsState);
    rigEnabled = getBool(entries, "rigEnabled", rigEnabled);
    rigctldEnabled = getBool(entries, "rigctldEnabled", rigctldEnabled);
    rigctldHost = getStr(entries, "rigctldHost", rigctldHost);
    rigctldPort = getInt(entries, "rigctldPort", rigctldPort);
    freqKhz = getInt64(entries, "freqKhz", freqKhz);
    rigMode = getStr(entries, "rigMode", rigMode);
    audioDevice = getStr(entries, "audioDevice", audioDevice);
    setSystemClock = getBool(entries, "setSystemClock", setSystemClock);
    minConfidence = getInt(entries, "minConfidence", minConfidence);
    refclockShmUnit = getInt(entries, "refclockShmUnit", refclockShmUnit);
    refclockSocket = getStr(entries, "refclockSocket", refclockSocket);
    receiverLatitude = getCoordinate(entries, "receiverLatitude", receiverLatitude, 90.0);
    receiverLongitude = getCoordinate(entries, "receiverLongitude", receiverLongitude, 180.0);
    propagationDelayMs = getPropagationDelay(entries, propagationDelayMs);
    receiverDelayMs = getDouble(entries, "receiverDelayMs", receiverDelayMs, -1000.0, 1000.0);
    statusFile = getStr(entries, "statusFile", statusFile);
}

std::string Settings::toText() const {
    struct Line {
        const char* key;
        int gap;  // spaces after the colon; they line the values up
        std::string value;
    };
    const Line lines[] = {
        {"rigEnabled", 7, boolText(rigEnabled)},
        {"rigctldEnabled", 3, boolText(rigctldEnabled)},
        {"rigctldHost", 6, quoted(rigctldHost)},
        {"rigctldPort", 6, std::to_string(rigctldPort)},
        {"rigModel", 9, std::to_string(rigModel)},
        {"rigPort", 9, quoted(rigPort)},
        {"rigBaud", 9, std::to_string(rigBaud)},
        {"rigDataBits", 5, std::to_string(rigDataBits)},
        {"rigStopBits", 5, std::to_string(rigStopBits)},
        {"rigParity", 7, std::to_string(rigParity)},
        {"rigHandshake", 4, std::to_string(rigHandshake)},
        {"rigDtrState", 5, std::to_string(rigDtrState)},
        {"rigRtsState", 5, std::to_string(rigRtsState)},
        {"freqKhz", 9, std::to_string(freqKhz)},
        {"rigMode", 9, quoted(rigMode)},
        {"audioDevice", 5, quoted(audioDevice)},
        {"setSystemClock", 2, boolText(setSystemClock)},
        {"minConfidence", 3, std::to_string(minConfidence)},
        {"refclockShmUnit", 1, std::to_string(refclockShmUnit)},
        {"refclockSocket", 2, quoted(refclockSocket)},
        {"receiverLatitude", 3, numberText(receiverLatitude)},
        {"receiverLongitude", 2, numberText(receiverLongitude)},
        {"propagationDelayMs", 1, numberText(propagationDelayMs)},
        {"receiverDelayMs", 4, numberText(receiverDelayMs)},
        {"statusFile", 9, quoted(statusFile)},
    };
    std::string out = "{\n";
    const size_t count = sizeof lines / sizeof lines[0];
    for (size_t i = 0; i < count; ++i) {
        out += "    \"";
        out += lines[i].key;
        out += "\":";
        out.append(static_cast<size_t>(lines[i].gap), ' ');
        out += lines[i].value;
        out += (i + 1 < count) ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

void Settings::save() const {
    const std::string file = path();
    // Only the ".tirnwade" directory itself is made; its usual failure is that
    // it exists already, and any other shows up as the open failing below.
    platform::makeDirectory(file.substr(0, file.rfind('/')));

    // Replaced whole, never rewritten in place: two starts at once, or a crash
    // in the middle, must not leave a truncated file for the next start.
    std::string error;
    platform::replaceFileAtomically(file, toText(), error);
}
