// The command line: through the real binary for what the user sees, and
// through the parser for what it stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "run_program.h"

namespace {

// The stored text holds the word PROGRAM where the program's name belongs, and only its first
// occurrence is replaced. It has to be there: without it find() gives npos and replace() throws
// std::out_of_range.
std::string expectedHelp(const std::string& programName) {
    std::string text = readWholeFile(std::string(TIRNWADE_SOURCE_DIR) + "/tests/data/help.txt");
    const std::string placeholder = "PROGRAM";
    text.replace(text.find(placeholder), placeholder.size(), programName);
    return text;
}

// One run of the binary. `args` leaves out the program's own path, and `out` and `err` are
// compared whole, so their final newlines count.
struct BinaryCase {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // "HELP" stands for the help text
    std::string err;
};

// Arguments are taken from left to right and the first one that ends the run decides: `--help
// --bogus` prints the help and exits 0, while `--bogus --help` is refused. An option that needs a
// value but comes last is reported as unknown itself, as in `--file x.wav --time`, and
// `--device=abc` is not split at the equals sign.
TEST(CommandLine, BinaryAnswersHelpVersionAndUnknownOptions) {
    const std::string bin = TIRNWADE_BINARY;
    const std::vector<BinaryCase> cases = {
        {{"--help"}, 0, "HELP", ""},
        {{"-h"}, 0, "HELP", ""},
        {{"--help", "--bogus"}, 0, "HELP", ""},
        {{"--version"}, 0, "tirnwade 0.1.1-ALPHA\n", ""},
        {{"--version", "--help"}, 0, "tirnwade 0.1.1-ALPHA\n", ""},
        {{"-help"}, 1, "", "Unknown option: -help\n"},
        {{"-H"}, 1, "", "Unknown option: -H\n"},
        {{"--HELP"}, 1, "", "Unknown option: --HELP\n"},
        {{"--bogus", "--help"}, 1, "", "Unknown option: --bogus\n"},
        {{"--device"}, 1, "", "Unknown option: --device\n"},
        {{"--file", "x.wav", "--time"}, 1, "", "Unknown option: --time\n"},
        {{"--iq-offset"}, 1, "", "Unknown option: --iq-offset\n"},
        {{"--realtime", "--full-decode", "--rigctld-port"}, 1, "", "Unknown option: --rigctld-port\n"},
        {{"--device=abc"}, 1, "", "Unknown option: --device=abc\n"},
    };
    for (const BinaryCase& c : cases) {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = runProgram(argv);
        // Only the first argument labels a failure, so cases that begin alike, such as the two
        // with `--help` first, share a label.
        const std::string label = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.exitCode, c.exitCode) << label;
        // HELP is resolved here and not in the table because the help names the program by the
        // path it was started with, here the binary's full path.
        EXPECT_EQ(r.out, c.out == "HELP" ? expectedHelp(bin) : c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// Runs the parser in this process, with both of its output streams going to a temporary file that
// is thrown away. `args` is a copy, so the program name can be put in front; the pointers are
// taken only after that, since an insertion may move the strings.
ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tirnwade");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    FILE* sink = std::tmpfile();
    ParseResult r = parseCommandLine(static_cast<int>(argv.size()), argv.data(), sink, sink);
    std::fclose(sink);
    return r;
}

TEST(CommandLine, ValueOptionsTakeTheNextArgumentWhateverItIs) {
    ParseResult r = parse({"--time", "--help"});
    EXPECT_FALSE(r.exitNow);
    EXPECT_EQ(r.options.timeArg, "--help");

    // The first `--file` is consumed as the device's name, so the second is the one read as an
    // option and takes `a.wav`.
    r = parse({"--device", "--file", "--file", "a.wav", "--mode", "-h"});
    EXPECT_FALSE(r.exitNow);
    EXPECT_EQ(r.options.deviceName, "--file");
    EXPECT_EQ(r.options.filePath, "a.wav");
    EXPECT_EQ(r.options.modeArg, "-h");
}

TEST(CommandLine, RepeatedOptionsKeepTheLastValueAndFlagsStaySet) {
    ParseResult r = parse({"--rigctld", "--freq-khz", "5000", "--rigctld", "--freq-khz", "15000",
                           "--rigctld-host", "a", "--rigctld-host", "b", "--realtime", "--realtime"});
    EXPECT_FALSE(r.exitNow);
    EXPECT_TRUE(r.options.rigctld);
    EXPECT_TRUE(r.options.realtime);
    EXPECT_EQ(r.options.freqKhz, 15000);
    EXPECT_EQ(r.options.rigctldHost, "b");
}

TEST(CommandLine, NoArgumentsLeaveEveryFieldAtItsInitialValue) {
    ParseResult r = parse({});
    EXPECT_FALSE(r.exitNow);
    EXPECT_TRUE(r.options.filePath.empty());
    EXPECT_EQ(r.options.rigctldPort, 0);
    EXPECT_EQ(r.options.freqKhz, 0);
    EXPECT_EQ(r.options.iqOffset, 0.0f);
    // The six flags share one check, so a failure does not tell which of them was set.
    EXPECT_FALSE(r.options.listDevices || r.options.listRigs || r.options.realtime ||
                 r.options.fullDecode || r.options.rigctld || r.options.autoBand);
}

// The same text goes to a float, an int and a long long option. The integers stop at the first
// character that is no digit, so `1e3` is 1000 as a float but 1 as a port. Text without a leading
// number gives 0, and a value too large is held at the limit of its type: 99999999999 becomes
// 2147483647 as a port but fits the frequency.
TEST(CommandLine, NumbersReadTheirLeadingNumericPart) {
    struct Case {
        const char* text;
        float iq;
        int port;
        long long freq;
    };
    const Case cases[] = {
        {"1e3", 1000.0f, 1, 1},
        {"abc", 0.0f, 0, 0},
        {"  -500.5x", -500.5f, -500, -500},
        {"10000x", 10000.0f, 10000, 10000},
        {"+7", 7.0f, 7, 7},
        {"", 0.0f, 0, 0},
        {"99999999999", 99999999999.0f, 2147483647, 99999999999LL},
        {"-99999999999999999999999", -1e23f, -2147483647 - 1, -9223372036854775807LL - 1},
    };
    for (const Case& c : cases) {
        ParseResult r = parse({"--iq-offset", c.text, "--rigctld-port", c.text, "--freq-khz", c.text});
        EXPECT_FLOAT_EQ(r.options.iqOffset, c.iq) << c.text;
        EXPECT_EQ(r.options.rigctldPort, c.port) << c.text;
        EXPECT_EQ(r.options.freqKhz, c.freq) << c.text;
    }
}

// The binary's answer to a raw stream or I/Q it cannot read: one line on
// standard error, exit code 1, nothing run.
TEST(CommandLine, RawStreamsAndIqAreCheckedBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The first five fail on the raw description itself; the last three have a well-formed one and
    // are refused for the options combined with it.
    const Case refused[] = {
        {{"--file", "-", "--raw", "s16le:12000"},
         "Bad value for --raw: 's16le:12000': expected <format>:<rate>:<channels>, e.g. "
         "s16le:12000:1\n"},
        {{"--file", "-", "--raw", "wav:12000:1"},
         "Bad value for --raw: 'wav:12000:1': no raw sample format 'wav' (e.g. s16le, u8, f32le)\n"},
        {{"--file", "-", "--raw", "s16le:0:1"},
         "Bad value for --raw: 's16le:0:1': the rate is a whole number of Hz, 1 to 100000000\n"},
        {{"--file", "-", "--raw", "s16le:12k:1"},
         "Bad value for --raw: 's16le:12k:1': the rate is a whole number of Hz, 1 to 100000000\n"},
        {{"--file", "-", "--raw", "u8:2400000:3"},
         "Bad value for --raw: 'u8:2400000:3': the channels are 1 or 2\n"},
        {{"--raw", "s16le:12000:1"},
         "--raw reads the input of --file (a recording, a named pipe, or - for standard input)\n"},
        {{"--iq", "--file", "-", "--raw", "u8:2400000:1"},
         "--iq needs two channels (I and Q): --raw u8:2400000:2\n"},
        {{"--auto-band", "--file", "-", "--raw", "s16le:12000:1", "--realtime"},
         "--auto-band tunes the radio of a live input, not --file\n"},
    };
    for (const Case& c : refused) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), TIRNWADE_BINARY);
        const ProgramResult r = runProgram(args, {"HOME=/nonexistent"});
        EXPECT_EQ(r.exitCode, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }

    // The accepted counterpart of the one-channel I/Q case above, now with two channels. It shows
    // the description split into its three fields, and that `-500` is taken as a value despite its
    // dash.
    const ParseResult r = parse({"--iq", "--file", "-", "--raw", "u8:2400000:2", "--iq-offset", "-500"});
    EXPECT_FALSE(r.exitNow);
    EXPECT_TRUE(r.options.iq);
    EXPECT_EQ(r.options.rawFormat, "u8");
    EXPECT_EQ(r.options.rawRate, 2400000);
    EXPECT_EQ(r.options.rawChannels, 2);
    EXPECT_FLOAT_EQ(r.options.iqOffset, -500.0f);

    // Without --file, --iq is the live sound card's two channels.
    const ParseResult live = parse({"--iq", "--iq-offset", "500"});
    EXPECT_FALSE(live.exitNow);
    EXPECT_TRUE(live.options.iq);
    EXPECT_TRUE(live.options.filePath.empty());
}

}  // namespace
