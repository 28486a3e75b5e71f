// Start-up through the real binary: listings, the settings file rewritten at
// every other start, command-line overrides, the banner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "run_program.h"

namespace {

// Runs the built program as a separate process with HOME set to a throwaway directory, then judges
// it by its exit code, its output and the settings file it leaves there. The fixture makes and
// removes that directory around each test, and quickStart gives a run that ends by itself because
// its input file is missing. Runs within one test share the home, so a saved setting reaches the
// next run unless the test removes or overwrites the file first.
std::string defaultFile() {
    return readWholeFile(std::string(TIRNWADE_SOURCE_DIR) + "/tests/data/default_settings.json");
}

}  // namespace

namespace {

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tirnwade-startup-XXXXXX";
        m_home = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + m_home + "'").c_str()); }

    // Must match the place the program derives from HOME, since the tests both read and plant the
    // file here.
    std::string settingsPath() const { return m_home + "/.tirnwade/settings.json"; }
    bool settingsExist() const { return access(settingsPath().c_str(), F_OK) == 0; }

    // A quick start: the fast file mode on a file that does not exist.
    ProgramResult quickStart(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {TIRNWADE_BINARY, "--file", m_home + "/missing.wav"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProgram(args, {"HOME=" + m_home});
    }

    std::string m_home;
};

TEST_F(StartupTest, ListingsAnswerAndWriteNoSettings) {
    ProgramResult r = runProgram({TIRNWADE_BINARY, "--list-rigs"}, {"HOME=" + m_home});
    EXPECT_EQ(r.exitCode, 0);
#ifdef TIRNWADE_WITH_HAMLIB
    // Every model Hamlib knows (283 on Debian 12), by number.
    EXPECT_EQ(r.out.rfind("Available hamlib rig models:\n      1  Hamlib Dummy\n"
                          "      2  Hamlib NET rigctl\n",
                          0),
              0u);
    // A loose bound, because the number of models depends on the installed Hamlib.
    EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 200);
    EXPECT_EQ(r.err, "");
#else
    EXPECT_EQ(r.out, "No rigs found (hamlib not compiled in, or no backends loaded).\n");
#endif

    r = runProgram({TIRNWADE_BINARY, "--list-rigs", "--list-devices"},
                   {"HOME=" + m_home, audioLibraryLeakOptions()});
    EXPECT_EQ(r.exitCode, 0);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("Available audio input devices:\n", 0), 0u);
    // A build without Hamlib answers a rig listing with this text, so its absence there shows that
    // the device listing took precedence.
    EXPECT_EQ(r.out.find("No rigs found"), std::string::npos);
    EXPECT_FALSE(settingsExist());
}

TEST_F(StartupTest, AFreshHomeGetsTheDefaultFileAndTheBanner) {
    const ProgramResult r = quickStart();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("tirnwade 0.1.1-ALPHA\nFile (fast): ", 0), 0u);
    // Compared byte for byte: a new default or a changed layout needs the data file changed too.
    EXPECT_EQ(readWholeFile(settingsPath()), defaultFile());
}

TEST_F(StartupTest, OverridesThatApplyAndThoseThatDoNot) {
    struct Case {
        std::vector<std::string> args;
        const char* expectedLine;
    };
    // Each expected line includes its padding, comma and newline, so the layout is checked along
    // with the value. Port 0 and "abc" leave 4532, and -5 kHz leaves 10000, but "5000x" counts as
    // 5000. Shared memory unit 0 is valid, while -3 is stored as -1.
    const Case cases[] = {
        {{"--rigctld-port", "0"}, "    \"rigctldPort\":      4532,\n"},
        {{"--rigctld-port", "abc"}, "    \"rigctldPort\":      4532,\n"},
        {{"--rigctld-port", "7356"}, "    \"rigctldPort\":      7356,\n"},
        {{"--freq-khz", "-5"}, "    \"freqKhz\":         10000,\n"},
        {{"--freq-khz", "5000x"}, "    \"freqKhz\":         5000,\n"},
        {{"--freq-khz", "15000"}, "    \"freqKhz\":         15000,\n"},
        {{"--rigctld"}, "    \"rigctldEnabled\":   true,\n"},
        {{"--rigctld-host", "shack.local"}, "    \"rigctldHost\":      \"shack.local\",\n"},
        {{"--rigctld-host", ""}, "    \"rigctldHost\":      \"localhost\",\n"},
        {{"--mode", "USB", "--device", "x"}, "    \"rigMode\":         \"AM\",\n"},
        {{"--refclock-shm", "0"}, "    \"refclockShmUnit\": 0,\n"},
        {{"--refclock-shm", "-3"}, "    \"refclockShmUnit\": -1,\n"},
        {{"--refclock-sock", "/run/chrony.wwv.sock"},
         "    \"refclockSocket\":  \"/run/chrony.wwv.sock\",\n"},
        {{"--refclock-sock", ""}, "    \"refclockSocket\":  \"\",\n"},
        {{"--status-file", "/run/tirnwade/status.json"},
         "    \"statusFile\":         \"/run/tirnwade/status.json\"\n"},
        {{"--status-file", ""}, "    \"statusFile\":         \"\"\n"},
    };
    for (const Case& c : cases) {
        // Every case must start from the defaults: the empty host expects localhost straight after
        // a run that saved shack.local.
        std::remove(settingsPath().c_str());
        quickStart(c.args);
        EXPECT_NE(readWholeFile(settingsPath()).find(c.expectedLine), std::string::npos)
            << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
}

// A configured delay is told after the banner by the modes that apply it;
// with none configured nothing new is said.
TEST_F(StartupTest, TheSignalDelayIsToldWhereItApplies) {
    struct Case {
        const char* settings;
        std::vector<std::string> mode;
        const char* told;  // between the banner and the mode's first line
    };
    // Light covers 2391 km in about 8.0 ms and 7889 km in about 26.3 ms; the expected 8.4 and 27.5
    // ms are longer because the hops lengthen the path. A latitude without a longitude yields no
    // path delay line.
    const Case cases[] = {
        {"{}", {"--realtime"}, ""},
        {"{\"receiverLatitude\": 38.9072, \"receiverLongitude\": -77.0369}", {"--realtime"},
         "Path delay: 8.4 ms (WWV, 2391 km, 1 hop), 27.5 ms (WWVH, 7889 km, 3 hops)\n"},
        {"{\"receiverLatitude\": 38.9072}", {"--realtime"}, ""},
        {"{\"receiverDelayMs\": 2}", {"--realtime"}, "Receiver delay: 2.0 ms\n"},
        {"{\"receiverDelayMs\": 2}", {}, ""},  // the fast file mode prints whole seconds
    };
    // fopen creates the file but not its directory.
    mkdir((m_home + "/.tirnwade").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Mode "w" discards what the previous run rewrote, so only this case's settings count.
        FILE* f = fopen(settingsPath().c_str(), "w");
        fputs(c.settings, f);
        fclose(f);
        const ProgramResult r = quickStart(c.mode);
        EXPECT_EQ(r.exitCode, 0);
        // Ending at "File (" fits both file modes, and any unexpected line before it breaks the
        // match.
        const std::string banner = "tirnwade 0.1.1-ALPHA\n" + std::string(c.told) + "File (";
        EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
    }
}

TEST_F(StartupTest, AnExistingFileIsReadAndRewrittenInTheFixedLayout) {
    mkdir((m_home + "/.tirnwade").c_str(), 0755);
    FILE* f = fopen(settingsPath().c_str(), "w");
    // Deliberately untidy input: escaped quotes, an unknown key and stray commas ahead of a valid
    // field.
    fputs("{\"freqKhz\": 5000, \"audioDevice\": \"USB \\\"Codec\\\"\", \"bogus\": 1,,, \"minConfidence\": 3}", f);
    fclose(f);
    quickStart({"--freq-khz", "2500"});
    const std::string text = readWholeFile(settingsPath());
    // The command line wins over the stored 5000, and the override is saved.
    EXPECT_NE(text.find("    \"freqKhz\":         2500,\n"), std::string::npos);
    EXPECT_NE(text.find("    \"audioDevice\":     \"USB \\\"Codec\\\"\",\n"), std::string::npos);
    // Reading has to go on past the stray commas to find this 3.
    EXPECT_NE(text.find("    \"minConfidence\":   3,\n"), std::string::npos);
    EXPECT_EQ(text.find("bogus"), std::string::npos);
}

TEST_F(StartupTest, AnUnwritableHomeIsNoReasonToStop) {
    const std::string blocker = m_home + "/file";
    // With a regular file as HOME, no directory can be made below it, even by root, whom
    // permission bits would not stop.
    fclose(fopen(blocker.c_str(), "w"));
    const ProgramResult r =
        runProgram({TIRNWADE_BINARY, "--file", m_home + "/missing.wav"}, {"HOME=" + blocker});
    EXPECT_EQ(r.exitCode, 0);
    // The failed save is also expected to leave stderr empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("tirnwade 0.1.1-ALPHA\n", 0), 0u);
}

}  // namespace
