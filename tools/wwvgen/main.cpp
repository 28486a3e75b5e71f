// wwvgen: writes a WWV recording (and its ground truth) as this program's
// decoder expects to hear the station.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wwvgen.h"

namespace {

// Printed as it stands by fputs, so percent signs need no escaping. Nothing ties this text to the
// parser: an option added to applyFlag or applyValue needs its line here as well.
const char* const kUsage = R"(Usage: wwvgen --out FILE [options]

Writes a synthetic WWV and/or WWVH recording: second ticks and the 100 Hz
time code, with optional noise, fading, drop-outs and the other sounds of the
broadcast.

  --out FILE             Audio file to write (required)
  --truth FILE           Ground truth as JSON (default: FILE without its
                         extension, plus .truth.json)
  --no-truth             Do not write the ground truth
  --start UTC            First sample's instant, 2026-12-14T12:34:56.789Z
                         (fraction and Z optional; default 2026-12-14T12:00:00Z)
  --duration S           Seconds of true time to cover (default 120)
  --rate HZ              Sample rate (default 48000)
  --format F             wav16 (default), wavf32 or raw (little-endian float32)
  --noise RMS            White Gaussian noise, RMS in full-scale units (default 0)
  --seed N               Noise seed (default 1); same arguments, same file
  --iq-offset HZ         Shift every tone up by HZ (a receiver tuned below WWV in USB)
  --dropout START:LEN    No signal (noise only) for LEN s from START s; repeatable
  --fade-db DB           Slow fading: gain swings from 0 dB down to -DB
  --fade-period S        Period of the fading (default 60)
  --ppm PPM              Sound card clock error; + means it runs fast
  --dut1 S               DUT1 to send, -0.9..0.9, -0.7..0.7 in the NIST layout
                         (default 0)
  --dst N                DST status bits, 0..3 (default 0)
  --leap                 Send the leap-second warning
  --minute-tone          800 ms tone at second 0 (1500 Hz on the hour, else
                         the tick's 1000 Hz, 1200 Hz for WWVH)
  --no-tick-29-59        No tick at seconds 29 and 59
  --audio-tones          500 Hz tone in even minutes, 600 Hz in odd minutes
  --blank-ticks          Silence the other tones from 10 ms before to 30 ms after each tick
  --real                 All four of the above, as the station sounds
  --layout L             Frame layout: classic (default) or nist (markers at
                         9..59, no pulse at second 0, digits LSB first)
  --station S            wwv (default), wwvh (1200 Hz ticks and minute tone,
                         500/600 Hz swapped) or both at once
  --second-delay-ms MS   With both: WWVH's seconds arrive MS later (negative:
                         earlier) than WWV's (default 0)
  --second-level-db DB   With both: WWVH's level relative to WWV (default 0)
  --tone-schedule        Audio tones as scheduled: seconds 1..44 only, 440 Hz
                         in minute 2 (WWV) or 1 (WWVH), none in minutes 29, 59
  --voice                Spoken announcements (espeak-ng): WWV male in seconds
                         52.5..58, WWVH female in seconds 45..52
  --no-voice             No announcements (e.g. with --nist)
  --voice-amp A          Voice peak amplitude (default 0.6)
  --nist                 The NIST layout with every sound of the real
                         broadcast (--real, --tone-schedule, --voice) for --station
  --rayleigh HZ          Rayleigh fading of each station, Doppler spread HZ
  --crashes N            Static crashes, N per minute on average
  --crash-amp A          Peak amplitude of the strongest crash (default 1)
  --nan-at S             A NaN sample at S s; repeatable (float formats only)
  --inf-at S             A +Inf sample at S s; repeatable (float formats only)
  --denormals START:LEN  Denormal samples for LEN s from START s; repeatable
                         (float formats only)
  --tick-amp A           Tick and minute tone amplitude (default 0.5)
  --sub-amp A            100 Hz pulse amplitude (default 0.2)
  --sub-low A            100 Hz level between pulses (default 0.0632, 10 dB down)
  --audio-amp A          500/600 Hz tone amplitude (default 0.25)
  --doubled-ticks        DUT1 in doubled ticks (a second tick 100 ms after the
                         first): in seconds 1..8 for + DUT1, 9..16 for -, one
                         second per 0.1 s (not part of --real or --nist)
  --tick-dut1 S          With --doubled-ticks: the DUT1 the ticks mark, when it
                         is to differ from --dut1's
  --test-signal          The ionospheric test signal in seconds 1..44 of
                         minute 8 (WWV) or 48 (WWVH): noise, multi-tone,
                         chirps, 1 kHz sawtooth (not part of --real or --nist)
  --iq                   Complex baseband as a software-defined radio gives it:
                         the audio AM on a carrier, two channels I and Q at
                         --rate (up to 10 MHz); --noise is then in each of I
                         and Q, --ppm the radio's sampling clock error
  --carrier-offset HZ    With --iq: the carrier sits at HZ (default 0)
  --carrier-level A      With --iq: carrier amplitude (default 0.4)
  --carrier-fade-db DB   With --iq: the carrier alone fades to -DB and back
  --carrier-fade-period S  Period of the carrier's fading (default 20)
  --iq-format F          With --iq: wav16 (default, 2 channels), s16 (raw
                         little-endian pairs) or u8 (raw bytes, 128 for 0, as
                         rtl_sdr writes them); --out - writes to standard output
  --help                 This help
)";

// What the command line asks for, starting from the defaults. The switches nist and voice are only
// noted during parsing, and parseArgs applies them to cfg at the end. Of the two formats one
// counts: iqFormat with --iq, format without it.
struct Options {
    wwvgen::Config cfg;
    std::string out;
    // Empty after parseArgs means that no ground truth is written.
    std::string truth;
    bool writeTruth = true;
    wwvgen::Format format = wwvgen::Format::Wav16;
    bool help = false;
    bool nist = false;
    bool iq = false;
    wwvgen::IqConfig iqCfg;
    wwvgen::IqFormat iqFormat = wwvgen::IqFormat::Wav16;
    int voice = 0;  // -1 --no-voice, 1 --voice; applied after --nist
};

// Accepts the text only if all of it is one finite number: "12s" fails because the conversion
// stops at the s, "1e999" because errno reports the overflow, and "nan" and "inf" at the last
// test. `value` may be overwritten even when the result is false.
bool parseDouble(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Goes through a double so that the checks of parseDouble apply; `value` stays as it was on
// failure.
bool parseFloat(const std::string& text, float& value) {
    double d;
    if (!parseDouble(text, d)) return false;
    value = static_cast<float>(d);
    return true;
}

// Base 10 is fixed, so "010" is ten and "0x10" is refused. The explicit limits matter where long
// has 64 bits: without them 4294967297 would pass strtol and be cut down by the cast.
bool parseInt(const std::string& text, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    value = static_cast<int>(v);
    return true;
}

// A leading minus is refused up front because strtoull accepts it and wraps around: "-1" would
// become 2^64 - 1 without an error.
bool parseSeed(const std::string& text, uint64_t& value) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Splits START:LEN at the first colon, so "30:5" is 5 s from second 30. "30:" fails on its empty
// half and "1:2:3" because "2:3" is not a number. A length of zero passes, a negative one does
// not; the sign of the start is not looked at here.
bool parseSpan(const std::string& text, wwvgen::Span& span) {
    const size_t colon = text.find(':');
    return colon != std::string::npos && parseDouble(text.substr(0, colon), span.startSeconds) &&
           parseDouble(text.substr(colon + 1), span.durationSeconds) && span.durationSeconds >= 0;
}

// Matches whole names with case counting, and leaves `value` alone when none fits. Taking the
// table by reference lets the compiler work out its length, so entries can be added without a
// count to maintain.
template <typename T, size_t N>
bool parseName(const std::string& text, const std::pair<const char*, T> (&names)[N], T& value) {
    for (const auto& n : names) {
        if (text == n.first) {
            value = n.second;
            return true;
        }
    }
    return false;
}

// Names for plain audio only; --iq-format has a table of its own in applyValue, where "raw" is not
// a name.
bool parseFormat(const std::string& text, wwvgen::Format& format) {
    static const std::pair<const char*, wwvgen::Format> kFormats[] = {
        {"wav16", wwvgen::Format::Wav16},
        {"wavf32", wwvgen::Format::WavFloat},
        {"raw", wwvgen::Format::RawF32},
    };
    return parseName(text, kFormats, format);
}

bool parseLayout(const std::string& text, frames::LayoutId& layout) {
    static const std::pair<const char*, frames::LayoutId> kNames[] = {
        {"classic", frames::LayoutId::Classic}, {"nist", frames::LayoutId::Nist}};
    return parseName(text, kNames, layout);
}

bool parseStation(const std::string& text, wwvgen::Station& station) {
    static const std::pair<const char*, wwvgen::Station> kNames[] = {
        {"wwv", wwvgen::Station::Wwv},
        {"wwvh", wwvgen::Station::Wwvh},
        {"both", wwvgen::Station::Both}};
    return parseName(text, kNames, station);
}

// Handles the options that stand alone. False means only that the name is not one of them;
// parseArgs then tries it as an option with a value.
bool applyFlag(const std::string& name, Options& o) {
    using Set = void (*)(Options&);
    // Lambdas without captures convert to plain function pointers, so a new flag is one more row.
    // The setters run in command-line order, which is harmless for those that just set a switch;
    // --nist and the voice options, whose effects overlap, merely leave a note for parseArgs.
    static const std::pair<const char*, Set> kFlags[] = {
        {"--help", [](Options& o) { o.help = true; }},
        {"-h", [](Options& o) { o.help = true; }},
        {"--no-truth", [](Options& o) { o.writeTruth = false; }},
        {"--leap", [](Options& o) { o.cfg.leapSecondWarning = true; }},
        {"--minute-tone", [](Options& o) { o.cfg.minuteTone = true; }},
        {"--no-tick-29-59", [](Options& o) { o.cfg.skipTicks29And59 = true; }},
        {"--audio-tones", [](Options& o) { o.cfg.audioTones = true; }},
        {"--blank-ticks", [](Options& o) { o.cfg.blankAroundTicks = true; }},
        {"--real", [](Options& o) { o.cfg.enableRealBroadcast(); }},
        {"--tone-schedule", [](Options& o) { o.cfg.toneSchedule = true; }},
        {"--nist", [](Options& o) { o.nist = true; }},
        {"--voice", [](Options& o) { o.voice = 1; }},
        {"--no-voice", [](Options& o) { o.voice = -1; }},
        {"--doubled-ticks", [](Options& o) { o.cfg.doubledTicks = true; }},
        {"--test-signal", [](Options& o) { o.cfg.testSignal = true; }},
        {"--iq", [](Options& o) { o.iq = true; }},
    };
    for (const auto& flag : kFlags) {
        if (name == flag.first) {
            flag.second(o);
            return true;
        }
    }
    return false;
}

// Options with a value; false with `known` set when the value does not parse.
bool applyValue(const std::string& name, const std::string& v, Options& o, bool& known) {
    wwvgen::Config& c = o.cfg;
    // Assumed known until the end of the chain: each branch returns by itself, so only a name that
    // matches nothing gets down to the line that clears this. A new option must return from its
    // branch too, or its bad values would be reported as an unknown option.
    known = true;
    // The comma stores the value first and then returns whether it was non-empty.
    if (name == "--out") return o.out = v, !v.empty();
    if (name == "--truth") return o.truth = v, !v.empty();
    if (name == "--start") return wwvgen::parseUtc(v, c.startUtcMs);
    if (name == "--duration") return parseDouble(v, c.durationSeconds);
    // Numbers are only parsed here. Limits that depend on other options wait for the end of
    // parseArgs, as the carrier offset does, which is judged against a rate that may come later on
    // the command line.
    if (name == "--rate") return parseInt(v, c.sampleRate);
    if (name == "--format") return parseFormat(v, o.format);
    if (name == "--noise") return parseFloat(v, c.noiseRms);
    if (name == "--seed") return parseSeed(v, c.seed);
    if (name == "--iq-offset") return parseFloat(v, c.iqOffsetHz);
    if (name == "--fade-db") return parseDouble(v, c.fadeDepthDb);
    if (name == "--fade-period") return parseDouble(v, c.fadePeriodSeconds);
    if (name == "--ppm") return parseDouble(v, c.clockPpm);
    if (name == "--dut1") return parseDouble(v, c.dut1);
    if (name == "--dst") return parseInt(v, c.dst);
    if (name == "--tick-amp") return parseFloat(v, c.tickAmplitude);
    if (name == "--sub-amp") return parseFloat(v, c.subcarrierAmplitude);
    if (name == "--sub-low") return parseFloat(v, c.subcarrierLowAmplitude);
    if (name == "--audio-amp") return parseFloat(v, c.audioToneAmplitude);
    if (name == "--layout") return parseLayout(v, c.layout);
    if (name == "--station") return parseStation(v, c.station);
    if (name == "--second-delay-ms") return parseDouble(v, c.secondStationDelayMs);
    if (name == "--second-level-db") return parseDouble(v, c.secondStationLevelDb);
    if (name == "--voice-amp") return parseFloat(v, c.voiceAmplitude);
    if (name == "--rayleigh") return parseDouble(v, c.rayleighDopplerHz);
    if (name == "--crashes") return parseDouble(v, c.crashesPerMinute);
    if (name == "--crash-amp") return parseFloat(v, c.crashAmplitude);
    if (name == "--tick-dut1") return parseDouble(v, c.doubledTicksDut1);
    // The carrier settings are stored with or without --iq, but only the I/Q path reads them.
    if (name == "--carrier-offset") return parseDouble(v, o.iqCfg.carrierOffsetHz);
    if (name == "--carrier-level") return parseFloat(v, o.iqCfg.carrierAmplitude);
    if (name == "--carrier-fade-db") return parseDouble(v, o.iqCfg.carrierFadeDepthDb);
    if (name == "--carrier-fade-period") return parseDouble(v, o.iqCfg.carrierFadePeriodSeconds);
    if (name == "--iq-format") {
        static const std::pair<const char*, wwvgen::IqFormat> kNames[] = {
            {"wav16", wwvgen::IqFormat::Wav16},
            {"s16", wwvgen::IqFormat::RawS16},
            {"u8", wwvgen::IqFormat::RawU8}};
        return parseName(v, kNames, o.iqFormat);
    }
    // Each use adds one more entry to the list, so the option can be repeated. The entry is
    // appended after its time has parsed, and a bad value leaves the list as it was.
    if (name == "--nan-at" || name == "--inf-at") {
        wwvgen::HostileSamples h{
            0, 0, name == "--nan-at" ? wwvgen::HostileKind::NaN : wwvgen::HostileKind::PlusInf};
        if (!parseDouble(v, h.atSeconds)) return false;
        c.hostileSamples.push_back(h);
        return true;
    }
    // Shares the list with the NaN and Inf samples, and so falls under the same format check in
    // parseArgs, but covers a span instead of a single instant.
    if (name == "--denormals") {
        wwvgen::Span span{};
        if (!parseSpan(v, span)) return false;
        c.hostileSamples.push_back(
            {span.startSeconds, span.durationSeconds, wwvgen::HostileKind::Denormal});
        return true;
    }
    // Drop-outs have a list of their own: they are ordinary silence that any format can hold, so
    // the float-format check does not concern them.
    if (name == "--dropout") {
        wwvgen::Span span{};
        if (!parseSpan(v, span)) return false;
        c.dropouts.push_back(span);
        return true;
    }
    known = false;
    return false;
}

std::string defaultTruthPath(const std::string& out) {
    const size_t slash = out.find_last_of('/');
    const size_t dot = out.find_last_of('.');
    // A dot counts as the start of an extension only inside the file name and not as its first
    // character. "out/a.wav" gives "out/a.truth.json", while "dir.d/rec" and "out/.rec" keep their
    // full names and get the suffix added.
    const bool hasExtension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? out.substr(0, dot) : out) + ".truth.json";
}

// Works in two stages. The loop takes the arguments from left to right, where a later value
// replaces an earlier one and the repeatable options add up. What depends on the whole command
// line follows: the NIST preset, the voice, the truth path and the checks across options. On
// false, `error` holds the message and `o` may be half filled.
bool parseArgs(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (applyFlag(name, o)) continue;
        // No argument is left to serve as a value. The call with an empty one serves just to find
        // out whether the name is known, so that the message fits; its result does not matter, as
        // parsing ends here either way.
        if (i + 1 >= argc) {
            bool known = false;
            applyValue(name, "", o, known);
            error = known ? name + " needs a value" : "unknown option " + name;
            return false;
        }
        bool known = false;
        // Taken as it is, even with a leading dash. That lets "--dut1 -0.3" work, but also makes
        // "--out --iq" name a file "--iq".
        const std::string value = argv[++i];
        if (!applyValue(name, value, o, known)) {
            error =
                known ? "bad value for " + name + ": '" + value + "'" : "unknown option " + name;
            return false;
        }
    }
    // Ahead of the checks below, so that --help works without --out. A bad option anywhere on the
    // line is still an error, since the loop has gone through all of them.
    if (o.help) return true;
    // After every option, so that --station may come before or after it.
    if (o.nist) o.cfg.enableNistBroadcast(o.cfg.station);
    // Has to follow the preset, which turns the voice on: that way --nist --no-voice stays silent
    // in either order. Zero leaves the setting as it is.
    if (o.voice != 0) o.cfg.voice = o.voice > 0;
    if (o.out.empty()) {
        error = "--out FILE is required";
        return false;
    }
    if (o.writeTruth && o.truth.empty()) o.truth = defaultTruthPath(o.out);
    // --no-truth wins even over an explicit --truth.
    if (!o.writeTruth) o.truth.clear();
    // 16-bit integers have no way to express NaN, infinity or a denormal.
    if (!o.cfg.hostileSamples.empty() && o.format == wwvgen::Format::Wav16) {
        error = "NaN, Inf and denormal samples need a float format (--format wavf32 or raw)";
        return false;
    }
    if (o.iq) {
        if (!o.cfg.hostileSamples.empty()) {
            error = "NaN, Inf and denormal samples are not sent as I/Q";
            return false;
        }
        // validateIq also runs validate, on the audio settings at the derived audio rate, so this
        // one call covers both.
        return wwvgen::validateIq(o.cfg, o.iqCfg, error);
    }
    return wwvgen::validate(o.cfg, error);
}

}  // namespace

// Exits with 0 after a recording or the help text and with 1 after any error. Messages about
// errors go to standard error, which keeps them out of samples sent to standard output.
int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parseArgs(argc, argv, o, error)) {
        std::fprintf(stderr, "wwvgen: %s\n(wwvgen --help lists the options)\n", error.c_str());
        return 1;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Both writers take an empty truth path when none is wanted, and both leave their reason in
    // `error`.
    const bool written =
        o.iq ? wwvgen::writeIqRecording(o.cfg, o.iqCfg, o.out, o.iqFormat, o.truth, error)
             : wwvgen::writeRecording(o.cfg, o.out, o.format, o.truth, error);
    if (!written) {
        std::fprintf(stderr, "wwvgen: %s\n", error.c_str());
        return 1;
    }
    if (o.out == "-") return 0;  // standard output holds the samples
    // The last two strings are both empty without a truth file, so the line then ends after the
    // rate.
    std::printf("wwvgen: wrote %s (%.3f s at %d Hz)%s%s\n", o.out.c_str(), o.cfg.durationSeconds,
                o.cfg.sampleRate, o.truth.empty() ? "" : ", truth in ", o.truth.c_str());
    return 0;
}
