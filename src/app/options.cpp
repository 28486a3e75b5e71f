/*
 * Turns the command line into an Options value, or into a decision to end the run with an exit
 * code. Arguments are taken from left to right and looked up in a table whose rules store one
 * option each; help, version and an unknown argument end the walk at once. Options are checked
 * against each other only after the walk, so their order does not matter to those checks. That
 * last step also splits the --raw text into format, rate and channels, which the I/Q check then
 * relies on.
 */
#include "app/options.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/numconv.h"

namespace {

// Nothing ties this text to kRules, so an option added, renamed or removed there has to be changed
// here by hand as well.
const char* const kHelpBody =
    "  --device <name>        Use named PortAudio audio input device\n"
    "  --file <path>          Fast decode from audio file (debug mode)\n"
    "  --file <path> --realtime\n"
    "                         Decode audio file at real-time speed\n"
    "                         (simulates a live radio; shows status panel)\n"
    "  --time <HH:MM[:SS]>    Current UTC time (enables tick-sync clock set)\n"
    "                         Include seconds for best accuracy.\n"
    "                         Omit seconds to use the system clock's second.\n"
    "  --full-decode          Full BCD time-code decode mode (requires a clean,\n"
    "                         low-noise signal and two consecutive clean minutes)\n"
    "                         Reads WWV (1000 Hz ticks) and WWVH (1200 Hz ticks),\n"
    "                         in the NIST time-code layout as broadcast and in the\n"
    "                         classic layout (markers at seconds 59 and 0).\n"
    "  --mode <mode>          Override radio mode from config (e.g. AM, USB, LSB, FM)\n"
    "  --iq-offset <hz>       Receiver offset in Hz (default: 0), for a radio tuned\n"
    "                         <hz> below the carrier in USB mode, which puts every\n"
    "                         tone <hz> higher in the audio. Moves every detector\n"
    "                         (ticks, 100 Hz subcarrier) up by <hz>; no I/Q\n"
    "                         demodulation takes place. Typical: --iq-offset 500\n"
    "  --rigctld              Connect to rigctld to tune the radio\n"
    "  --rigctld-host <host>  rigctld hostname or IP  (default: localhost)\n"
    "  --rigctld-port <port>  rigctld TCP port         (default: 4532)\n"
    "  --freq-khz <khz>       Override WWV receive frequency in kHz\n"
    "  --list-devices         List available audio input devices and exit\n"
    "  --list-rigs            List available hamlib rig models and exit\n"
    "  --version              Print version and exit\n"
    "  --help                 This help\n"
    "  --refclock-shm <unit>  Hand the time to chronyd/ntpd through SHM refclock <unit>\n"
    "                         (never sets the clock itself; the daemon does)\n"
    "  --refclock-sock <path> Hand the time to chronyd through its SOCK refclock <path>\n"
    "  --raw <fmt>:<hz>:<ch>  The --file input is headerless: ffmpeg's sample format\n"
    "                         (s16le, u8, f32le, ...), rate and channels, e.g.\n"
    "                         --raw s16le:12000:1 for rtl_fm. --file - reads standard\n"
    "                         input; a pipe counts as live, as a FIFO does\n"
    "  --iq                   The input, a file or the sound card, is I/Q (two\n"
    "                         channels: I, Q) with the AM carrier at 0 Hz, or at\n"
    "                         --iq-offset Hz; demodulated synchronously (envelope\n"
    "                         while the carrier is not locked)\n"
    "  --status-file <path>   Keep the run's state in <path> as JSON for a monitor\n"
    "                         (rewritten whole once a minute and at each change)\n"
    "  --auto-band            Let the radio (rigctld or rig) find the best WWV band:\n"
    "                         30 s on each, stay on the best, survey again when it\n"
    "                         stays weak for 3 minutes and at least hourly\n\n"
    "Configuration: ~/.tirnwade/settings.json\n"
    "  Key settings:\n"
    "    rigctldEnabled     true/false  connect via rigctld (default: false)\n"
    "    rigctldHost        rigctld hostname or IP  (default: \"localhost\")\n"
    "    rigctldPort        rigctld TCP port        (default: 4532)\n"
    "    rigEnabled         true/false  direct hamlib (default: false)\n"
    "    rigModel           hamlib model number\n"
    "    rigPort            serial port path\n"
    "    freqKhz            WWV frequency in kHz (2500/5000/10000/15000/20000)\n"
    "    rigMode            radio mode string, e.g. \"AM\"\n"
    "    audioDevice        audio device name substring (empty = default)\n"
    "    setSystemClock     true/false (requires root/admin)\n"
    "    minConfidence      consecutive frames required before setting clock\n"
    "    refclockShmUnit    SHM refclock unit for chronyd/ntpd (-1 = off)\n"
    "    refclockSocket     chronyd SOCK refclock path (empty = off)\n"
    "    statusFile         JSON status file path (empty = off)\n\n"
    "WWV frequencies (kHz): 2500, 5000, 10000, 15000, 20000\n"
    "Recommended: tune to 10000 kHz, mode AM.\n";

// The whole argument must match, case included: "--file=a.wav" is not "--file" and ends up as an
// unknown option.
bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

// A value option: stores into `value` the argument after it, when there is one.
enum class Kind { Flag, Value };

// One row of the option table. --help and --version have no row, because parseCommandLine handles
// them before it searches the table.
struct Rule {
    const char* name;
    Kind kind;
    // A plain function pointer, so the lambdas in the table cannot capture anything. `value` is
    // null for a Flag and never null for a Value, which the rules that assign it to a std::string
    // depend on.
    void (*apply)(Options&, const char* value);
};

// First matching rule wins; the order is part of the interface.
const Rule kRules[] = {
    {"--list-devices", Kind::Flag, [](Options& o, const char*) { o.listDevices = true; }},
    {"--list-rigs", Kind::Flag, [](Options& o, const char*) { o.listRigs = true; }},
    {"--device", Kind::Value, [](Options& o, const char* v) { o.deviceName = v; }},
    {"--file", Kind::Value, [](Options& o, const char* v) { o.filePath = v; }},
    {"--realtime", Kind::Flag, [](Options& o, const char*) { o.realtime = true; }},
    {"--full-decode", Kind::Flag, [](Options& o, const char*) { o.fullDecode = true; }},
    {"--time", Kind::Value, [](Options& o, const char* v) { o.timeArg = v; }},
    {"--rigctld", Kind::Flag, [](Options& o, const char*) { o.rigctld = true; }},
    {"--rigctld-host", Kind::Value, [](Options& o, const char* v) { o.rigctldHost = v; }},
    {"--rigctld-port", Kind::Value,
     [](Options& o, const char* v) { o.rigctldPort = platform::toInt32(v); }},
    {"--freq-khz", Kind::Value, [](Options& o, const char* v) { o.freqKhz = platform::toInt64(v); }},
    {"--iq-offset", Kind::Value,
     [](Options& o, const char* v) { o.iqOffset = static_cast<float>(platform::toDouble(v)); }},
    {"--mode", Kind::Value, [](Options& o, const char* v) { o.modeArg = v; }},
    {"--refclock-shm", Kind::Value,
     [](Options& o, const char* v) { o.refclockShmUnit = std::max(-1, platform::toInt32(v)); }},
    {"--refclock-sock", Kind::Value, [](Options& o, const char* v) { o.refclockSocket = v; }},
    {"--raw", Kind::Value, [](Options& o, const char* v) { o.rawArg = v; }},
    {"--iq", Kind::Flag, [](Options& o, const char*) { o.iq = true; }},
    {"--status-file", Kind::Value, [](Options& o, const char* v) { o.statusFile = v; }},
    {"--auto-band", Kind::Flag, [](Options& o, const char*) { o.autoBand = true; }},
};

// ffmpeg's raw PCM formats ("ffmpeg -formats" lists them as demuxers).
const char* const kRawFormats[] = {"u8",    "s8",    "s16le", "s16be", "u16le", "u16be", "s24le",
                                   "s24be", "u24le", "u24be", "s32le", "s32be", "u32le", "u32be",
                                   "f32le", "f32be", "f64le", "f64be", "alaw",  "mulaw"};

// Accepts digits only, without sign, space or fraction, for a value from 1 to `limit`; leading
// zeros are allowed. `value` is written only on success. `limit` must fit in int32_t, or the final
// cast could lose bits.
bool isWholeNumber(const std::string& text, int64_t limit, int32_t& value) {
    // Ten digits reach at most 9999999999, which fits easily in the int64_t below, so the sum
    // cannot overflow before it is compared with the limit.
    if (text.empty() || text.size() > 10) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > limit) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// What the run cannot do with the options it was given, or "" when it can.
std::string refusal(Options& o) {
    std::string reason;
    // The options are taken by non-const reference because this call fills in rawFormat, rawRate
    // and rawChannels. It has to come before the I/Q check, which reads them. An empty --raw
    // argument counts as not given and skips the parse.
    if (!o.rawArg.empty() &&
        !parseRawStream(o.rawArg, o.rawFormat, o.rawRate, o.rawChannels, reason)) {
        return "Bad value for --raw: '" + o.rawArg + "': " + reason;
    }
    // --iq alone is a live two-channel input.
    if (!o.rawArg.empty() && o.filePath.empty()) {
        return "--raw reads the input of --file (a recording, a named pipe, or - for standard input)";
    }
    // The channel count is known here only when --raw states it, so --iq without --raw passes. The
    // message repeats the user's own format and rate with the channels corrected: s16le:12000:1 is
    // answered with s16le:12000:2.
    if (o.iq && !o.rawArg.empty() && o.rawChannels != 2) {
        return "--iq needs two channels (I and Q): --raw " + o.rawFormat + ":" +
               std::to_string(o.rawRate) + ":2";
    }
    // Only the live input follows the radio from band to band.
    if (o.autoBand && !o.filePath.empty()) {
        return "--auto-band tunes the radio of a live input, not --file";
    }
    return "";
}

}  // namespace

// Checks format, rate and channels in that order and gives the reason for the first one that
// fails. The three output values are left untouched on failure; `reason` is left untouched on
// success.
bool parseRawStream(const std::string& text, std::string& format, int32_t& rate,
                    int32_t& channels, std::string& reason) {
    // For "s16le:12000:1" the colons are at 5 and 11, so the rate is the 5 characters from 6 and
    // the channels are what follows from 12. With no colon at all, `second` takes over npos and
    // the one test below covers both cases.
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        reason = "expected <format>:<rate>:<channels>, e.g. s16le:12000:1";
        return false;
    }
    const std::string name = text.substr(0, first);
    // Compares string contents, not pointers, since `name` is a std::string. The match is exact,
    // so "S16LE" is refused.
    if (std::find_if(std::begin(kRawFormats), std::end(kRawFormats), [&](const char* f) {
            return name == f;
        }) == std::end(kRawFormats)) {
        reason = "no raw sample format '" + name + "' (e.g. s16le, u8, f32le)";
        return false;
    }
    int32_t hz = 0;
    int32_t ch = 0;
    if (!isWholeNumber(text.substr(first + 1, second - first - 1), 100000000, hz)) {
        reason = "the rate is a whole number of Hz, 1 to 100000000";
        return false;
    }
    // Everything after the second colon is taken, so a fourth field is refused here: in
    // "s16le:12000:1:2" the channels text is "1:2", and its colon is not a digit.
    if (!isWholeNumber(text.substr(second + 1), 2, ch)) {
        reason = "the channels are 1 or 2";
        return false;
    }
    format = name;
    rate = hz;
    channels = ch;
    return true;
}

void printHelp(FILE* out, const char* programName) {
    std::fprintf(out, "tirnwade %s \xE2\x80\x94 WWV time code decoder\n\n", kVersion);
    std::fprintf(out, "Usage: %s [OPTIONS]\n\n", programName);
    // Written with fputs, not as a format string, so a percent sign added to the help body needs
    // no doubling.
    std::fputs(kHelpBody, out);
}

// The first argument that ends the run decides its outcome. "--help --bogus" prints the help and
// returns 0, while "--bogus --help" reports the unknown option and returns 1. An option given
// twice keeps its last value, as the rules simply assign.
ParseResult parseCommandLine(int argc, const char* const* argv, FILE* out, FILE* err) {
    ParseResult result;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Returning from here skips the checks in refusal(), so "--raw bad --help" still shows the
        // help and exits with 0.
        if (is(arg, "--help") || is(arg, "-h")) {
            printHelp(out, argv[0]);
            result.exitNow = true;
            result.exitCode = 0;
            return result;
        }
        if (is(arg, "--version")) {
            std::fprintf(out, "tirnwade %s\n", kVersion);
            result.exitNow = true;
            result.exitCode = 0;
            return result;
        }
        const Rule* matched = nullptr;
        for (const Rule& rule : kRules) {
            if (!is(arg, rule.name)) continue;
            // A value option that is the last argument has nothing to take, so its rule does not
            // match. With no other rule of that name, it is reported as an unknown option. This
            // test also keeps the ++i below within argv.
            if (rule.kind == Kind::Value && i + 1 >= argc) continue;
            matched = &rule;
            break;
        }
        if (!matched) {
            std::fprintf(err, "Unknown option: %s\n", arg);
            result.exitNow = true;
            result.exitCode = 1;
            return result;
        }
        const char* value = nullptr;
        // Takes the next argument whatever it looks like, and the loop then passes over it. This
        // lets "--file -" name standard input, but it also means "--device --help" asks for a
        // device called "--help".
        if (matched->kind == Kind::Value) value = argv[++i];
        matched->apply(result.options, value);
    }
    // Runs once every option is stored, so "--iq --raw s16le:12000:2 --file -" is judged the same
    // in any order. The options stay filled in when they are refused; callers must look at exitNow
    // first.
    const std::string refused = refusal(result.options);
    if (!refused.empty()) {
        std::fprintf(err, "%s\n", refused.c_str());
        result.exitNow = true;
        result.exitCode = 1;
    }
    return result;
}
