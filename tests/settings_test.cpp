/*
 * Checks how Settings travels between memory and .tirnwade/settings.json under the home directory,
 * and how loosely its reader takes text. The SettingsFile tests go through real files: each points
 * HOME at a fresh temporary directory, sets members, calls save() or load(), and compares bytes on
 * disk or the text of a second object that loaded them. The SettingsReader tests need no disk and
 * hand strings straight to loadFromText(), mostly from tables run by checkReadCases(). Two
 * Settings are compared through toText(), so a member changed by mistake shows up as well as the
 * one under test. Loading lays values over what the object already holds, which is why several
 * tests fill members with other values first.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The file every default setting writes, byte for byte.
std::string defaultFile() {
    // Binary mode keeps the bytes as they are, since the callers compare for exact equality. If
    // the file cannot be opened the result is an empty string and those comparisons fail.
    std::ifstream in(std::string(TIRNWADE_SOURCE_DIR) + "/tests/data/default_settings.json",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps an unset variable (nullopt) apart from one set to the empty string. The path test depends
// on the difference, and so does putting the environment back.
std::optional<std::string> getEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The inverse of getEnv: nullopt removes the variable instead of setting it empty, so a variable
// that was unset before a test is unset again after it.
void putEnv(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// A missing file reads as an empty string, the same as an empty file, so a test that cares about
// the difference has to ask fs::exists.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Creates missing parent folders first, so a path below settings.json turns settings.json itself
// into a directory, which the failed-save test uses. The temporary stream is closed at the end of
// its statement, so the text is in the file when this returns.
void writeAll(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Every test gets its own empty home directory; the environment is put back
// afterwards.
class SettingsFile : public testing::Test {
protected:
    // mkdtemp replaces the six X's in the string's own buffer, so the pattern must be a writable
    // std::string and holds the real path afterwards. USERPROFILE can stay as it is, because HOME
    // takes precedence over it.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tirnwade-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_home = pattern;
        putEnv("HOME", m_home.string());
    }

    // Both variables are restored although SetUp changes only HOME, because the path test changes
    // USERPROFILE too.
    void TearDown() override {
        putEnv("HOME", m_savedHome);
        putEnv("USERPROFILE", m_savedProfile);
        fs::remove_all(m_home);
    }

    fs::path settingsFile() const { return m_home / ".tirnwade" / "settings.json"; }

    fs::path m_home;

private:
    // These initialisers run when the fixture object is built, before SetUp replaces HOME.
    // GoogleTest builds a new object for each test, so the values saved are those from before that
    // test.
    std::optional<std::string> m_savedHome = getEnv("HOME");
    std::optional<std::string> m_savedProfile = getEnv("USERPROFILE");
};

TEST_F(SettingsFile, LoadStartsAtDefaultsAndTakesOnlyTheKeysTheFileHolds) {
    Settings settings;
    settings.load();
    EXPECT_EQ(settings.toText(), defaultFile());

    // The .tirnwade folder does not exist yet at this point, so save() has to create it.
    settings.save();
    EXPECT_EQ(readAll(settingsFile()), defaultFile());

    // Both members are moved away from their old values before the second load, so the result
    // tells a value taken from the file (4800) from one left alone (7).
    writeAll(settingsFile(), "{\"rigBaud\": 4800}");
    settings.rigBaud = 1200;
    settings.rigModel = 7;
    settings.load();
    EXPECT_EQ(settings.rigBaud, 4800);
    EXPECT_EQ(settings.rigModel, 7);  // the file lacks it, so memory wins
}

TEST_F(SettingsFile, MissingFileChangesNothing) {
    Settings settings;
    settings.rigMode = "USB";
    settings.load();
    EXPECT_EQ(settings.rigMode, "USB");
    // Loading must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(settingsFile()));
}

// The expected strings include the padding between key and value, so the column layout of the file
// is checked along with the numbers.
TEST_F(SettingsFile, NumbersAndBooleansAreWrittenPlain) {
    Settings settings;
    settings.rigEnabled = true;
    settings.setSystemClock = true;
    settings.freqKhz = -5;
    settings.rigModel = INT32_MIN;
    settings.minConfidence = INT32_MAX;
    settings.save();
    std::string text = readAll(settingsFile());
    EXPECT_NE(text.find("    \"rigEnabled\":       true,\n"), std::string::npos);
    EXPECT_NE(text.find("    \"setSystemClock\":  true,\n"), std::string::npos);
    EXPECT_NE(text.find("    \"freqKhz\":         -5,\n"), std::string::npos);
    EXPECT_NE(text.find("    \"rigModel\":         -2147483648,\n"), std::string::npos);
    EXPECT_NE(text.find("    \"minConfidence\":   2147483647,\n"), std::string::npos);

    // Too large for 32 bits, so it shows that freqKhz keeps its full width. It is also below 2^53,
    // so a double holds it exactly when the file is read back.
    settings.freqKhz = 12'345'678'901'234;
    settings.save();
    EXPECT_NE(readAll(settingsFile()).find("    \"freqKhz\":         12345678901234,\n"),
              std::string::npos);

    Settings reread;
    reread.load();
    EXPECT_EQ(reread.toText(), settings.toText());
}

// The delay keys hold fractions: each is written with the fewest decimals
// that read back as the same double, and an unknown position as null.
TEST_F(SettingsFile, DelayNumbersAreWrittenShortestAndReadBackExactly) {
    // The text in written is the end of the file, from the first delay key to the closing brace.
    // It is compared as a suffix, so the keys before it do not matter here.
    struct Case {
        double latitude, longitude, propagation, receiver;
        const char* written;
    };
    // NaN stands for an unknown coordinate in memory and is written as null.
    const double unknown = std::nan("");
    // 0.1 + 0.2 is not the double nearest 0.3, so it needs all 17 digits, 0.30000000000000004, to
    // read back the same. 1e-7 is written out as 0.0000001 rather than with an exponent, while
    // 5e-324, the smallest positive double, would need over 300 decimals and so takes the exponent
    // form.
    const Case cases[] = {
        {unknown, unknown, -1.0, 0.0,
         "    \"receiverLatitude\":   null,\n    \"receiverLongitude\":  null,\n"
         "    \"propagationDelayMs\": -1,\n    \"receiverDelayMs\":    0,\n"
         "    \"statusFile\":         \"\"\n}\n"},
        {40.6781, -105.0469, 7.25, 0.1 + 0.2,
         "    \"receiverLatitude\":   40.6781,\n    \"receiverLongitude\":  -105.0469,\n"
         "    \"propagationDelayMs\": 7.25,\n    \"receiverDelayMs\":    0.30000000000000004,\n"
         "    \"statusFile\":         \"\"\n}\n"},
        {-90.0, 180.0, 1e-7, -1000.0,
         "    \"receiverLatitude\":   -90,\n    \"receiverLongitude\":  180,\n"
         "    \"propagationDelayMs\": 0.0000001,\n    \"receiverDelayMs\":    -1000,\n"
         "    \"statusFile\":         \"\"\n}\n"},
        // Beyond 20 decimals: 17 significant digits.
        {unknown, unknown, 0.0, 5e-324,
         "    \"receiverLatitude\":   null,\n    \"receiverLongitude\":  null,\n"
         "    \"propagationDelayMs\": 0,\n    \"receiverDelayMs\":    4.9406564584124654e-324,\n"
         "    \"statusFile\":         \"\"\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Settings settings;
        settings.receiverLatitude = c.latitude;
        settings.receiverLongitude = c.longitude;
        settings.propagationDelayMs = c.propagation;
        settings.receiverDelayMs = c.receiver;
        settings.save();
        const std::string text = readAll(settingsFile());
        EXPECT_EQ(text.substr(text.size() - std::string(c.written).size()), c.written);

        Settings reread;
        // Starting from a known position makes null do some work: if the reader skipped it, 1.0
        // would remain and the texts would differ.
        reread.receiverLatitude = 1.0;
        reread.receiverLongitude = 1.0;
        reread.load();
        EXPECT_EQ(reread.toText(), text);
        // Compares the double itself, not its text. The coordinates are compared only through
        // toText(), because NaN is not equal to itself.
        EXPECT_EQ(reread.receiverDelayMs, c.receiver);
    }
}

// Only the quote and the backslash are escaped; newlines, tabs and UTF-8 go into the file as they
// are. The two characters \" therefore become four: the backslash is doubled and the quote gets
// one of its own.
TEST_F(SettingsFile, StringsAreEscapedAndReadBackUnchanged) {
    struct Case {
        std::string value;
        std::string written;  // between the quotes in the file
    };
    const Case cases[] = {
        {"C:\\dev\\COM3", "C:\\\\dev\\\\COM3"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"line one\nline two\ttab", "line one\nline two\ttab"},
        {"ends in \\", "ends in \\\\"},
        {"\\\"", "\\\\\\\""},
        {"backslash-n \\n", "backslash-n \\\\n"},
        {"Empfänger “μ” 📻", "Empfänger “μ” 📻"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Settings settings;
        settings.rigPort = c.value;
        settings.audioDevice = c.value;
        settings.save();
        std::string text = readAll(settingsFile());
        // The search includes both enclosing quotes and the comma, so a value with a missing or an
        // extra escape cannot match.
        EXPECT_NE(text.find("    \"rigPort\":         \"" + c.written + "\",\n"),
                  std::string::npos);

        Settings reread;
        // Something other than the expected value, so that the empty string case passes only if
        // the empty string is really read.
        reread.rigPort = "other";
        reread.audioDevice = "other";
        reread.load();
        EXPECT_EQ(reread.rigPort, c.value);
        EXPECT_EQ(reread.audioDevice, c.value);
    }
}

TEST_F(SettingsFile, PathFollowsHomeThenUserProfileThenCurrentDirectory) {
    // nullopt means the variable is unset. A HOME that is set but empty still counts as set: the
    // last row expects /.tirnwade/settings.json and not the USERPROFILE folder.
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::string expected;
    };
    const Case cases[] = {
        {"/home/ab", "C:\\Users\\ab", "/home/ab/.tirnwade/settings.json"},
        {std::nullopt, "C:\\Users\\ab", "C:\\Users\\ab/.tirnwade/settings.json"},
        {std::nullopt, std::nullopt, "./.tirnwade/settings.json"},
        {"", "C:\\Users\\ab", "/.tirnwade/settings.json"},
    };
    for (const Case& c : cases) {
        // Both variables are set for each row, since the row before may have removed or changed
        // them.
        putEnv("HOME", c.home);
        putEnv("USERPROFILE", c.profile);
        EXPECT_EQ(Settings().path(), c.expected);
    }
}

TEST_F(SettingsFile, UnwritableLocationMakesSaveASilentNoOp) {
    writeAll(m_home / "plain-file", "not a directory");
    // Under the first home no folder can be made, because the home is a plain file; that holds for
    // root too. The second does not exist, and save() must not create it: it may add .tirnwade to
    // a home, but not the home itself.
    const fs::path homes[] = {m_home / "plain-file", m_home / "missing" / "home"};
    for (const fs::path& home : homes) {
        SCOPED_TRACE(home.string());
        putEnv("HOME", home.string());
        Settings settings;
        settings.rigBaud = 4800;
        // Each capture has to be fetched before the next one starts, so the pair is opened and
        // closed within one round of the loop.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        settings.save();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(settings.rigBaud, 4800);
    }
    EXPECT_EQ(readAll(m_home / "plain-file"), "not a directory");
    EXPECT_FALSE(fs::exists(m_home / "missing"));
}

// The names in the settings folder; a save must leave no temporary file.
std::vector<std::string> folderNames(const fs::path& dir) {
    // The order in which a directory is listed is unspecified, so the names are sorted to compare
    // equal to a fixed list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The file is replaced whole: its permissions and a symbolic link to it
// survive, and nothing else appears beside it.
TEST_F(SettingsFile, SaveReplacesTheFileWholeKeepingItsModeAndLink) {
    Settings settings;
    settings.rigBaud = 4800;
    writeAll(m_home / "dotfiles" / "tirnwade.json", "{\"rigBaud\": 1200}");
    // writeAll made only the dotfiles folder; the folder that will hold the link has to exist
    // before the link can be created.
    fs::create_directories(settingsFile().parent_path());
    fs::create_symlink(m_home / "dotfiles" / "tirnwade.json", settingsFile());
    fs::permissions(m_home / "dotfiles" / "tirnwade.json", fs::perms(0600));
    settings.save();
    // is_symlink looks at the link itself. Renaming a new file onto the link's path would put a
    // regular file in its place and fail here, so the replacement has to happen at the link's
    // target.
    EXPECT_TRUE(fs::is_symlink(settingsFile()));
    EXPECT_EQ(readAll(m_home / "dotfiles" / "tirnwade.json"), settings.toText());
    EXPECT_EQ(fs::status(m_home / "dotfiles" / "tirnwade.json").permissions(), fs::perms(0600));
    // Both folders are checked, since a temporary file could be left beside the link or beside its
    // target.
    EXPECT_EQ(folderNames(m_home / "dotfiles"), std::vector<std::string>{"tirnwade.json"});
    EXPECT_EQ(folderNames(settingsFile().parent_path()), std::vector<std::string>{"settings.json"});
}

// Saves racing each other while a reader reads: every read is one whole
// version of the file. Rewriting the file in place shows empty and partial
// files here within a few saves.
TEST_F(SettingsFile, ConcurrentSavesNeverShowAPartialFile) {
    Settings shortOne;
    Settings longOne;
    // Makes the two versions differ clearly in length, so a truncated file or a mixture of both
    // matches neither text.
    longOne.rigPort = std::string(3000, 'p');
    // The file must exist before the reading loop starts, or a read of the missing file would come
    // back empty and count as partial.
    shortOne.save();
    // Tells the reading loop when to stop: each writer takes one off after its last save, and at
    // zero the file no longer changes.
    std::atomic<int> writersLeft{2};
    auto saveMany = [&writersLeft](const Settings& settings) {
        for (int i = 0; i < 150; ++i) settings.save();
        --writersLeft;
    };
    // std::thread copies its arguments, so std::cref is what lets the writer use the caller's
    // object. Sharing it with the reading loop works because both only call const methods on it.
    std::thread a(saveMany, std::cref(shortOne));
    std::thread b(saveMany, std::cref(longOne));
    int reads = 0, partial = 0;
    while (writersLeft > 0) {
        const std::string text = readAll(settingsFile());
        ++reads;
        if (text != shortOne.toText() && text != longOne.toText()) ++partial;
    }
    a.join();
    b.join();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    EXPECT_EQ(folderNames(settingsFile().parent_path()), std::vector<std::string>{"settings.json"});
}

// A save that cannot finish leaves the old file as it was and no temporary
// file: a folder that may not be written to (checked without the root
// privilege to override that), and a directory where the file should be.
TEST_F(SettingsFile, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    const std::string old = "{\"rigBaud\": 1200}";
    writeAll(settingsFile(), old);
    const fs::path folder = settingsFile().parent_path();
    // Without write permission on the folder no entry can be created or renamed in it, so neither
    // a temporary file nor a replacement can appear.
    fs::permissions(folder, fs::perms(0555));
    // The save runs in a child process so that the capabilities it gives up are lost there and not
    // in the test process.
    const pid_t pid = fork();
    if (pid == 0) {
        // Without CAP_DAC_OVERRIDE a root process obeys the folder's mode too.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the capability interface spreads the sets over two 32-bit words, so the
        // kernel expects an array of two.
        __user_cap_data_struct caps[2] = {};
        syscall(SYS_capget, &header, caps);
        // The three capabilities have numbers 1, 2 and 3, so their bits lie in the first word: 2 +
        // 4 + 8 = 14 is the mask cleared from the effective set.
        caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                               (1u << CAP_FOWNER));
        // Exit code 2 makes the parent's status nonzero, so the test fails instead of passing with
        // a save that the folder's mode did not restrain.
        if (syscall(SYS_capset, &header, caps) != 0) _exit(2);
        Settings settings;
        settings.rigBaud = 4800;
        settings.save();
        // _exit ends the child at once, without flushing copies of the parent's output buffers or
        // returning into the test runner. The exit code says nothing about the save; the parent
        // judges that by the file.
        _exit(0);
    }
    // Starts at a value other than 0, so that a waitpid which fails and stores nothing does not
    // look like a clean exit.
    int status = -1;
    waitpid(pid, &status, 0);
    // Restored before the checks, because the second half writes in this folder and TearDown has
    // to delete its contents.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readAll(settingsFile()), old);
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"settings.json"});

    fs::remove(settingsFile());
    // Makes settings.json a directory with a file inside, which a regular file cannot be renamed
    // over. The file inside shows that save() did not clear the directory out of the way.
    writeAll(settingsFile() / "kept", old);
    Settings settings;
    settings.save();
    EXPECT_EQ(readAll(settingsFile() / "kept"), old);
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"settings.json"});
}

// A reader case: the file text and what it does to default settings.
struct ReadCase {
    const char* text;
    // Applied to a default Settings to build the expected result. nullptr gives an empty function
    // and means that the text must leave the defaults unchanged.
    std::function<void(Settings&)> expect;
};

void checkReadCases(const ReadCase* begin, const ReadCase* end) {
    for (const ReadCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->text);
        Settings expected;
        // Calling an empty std::function throws, so the nullptr cases skip the call.
        if (c->expect) c->expect(expected);
        Settings actual;
        actual.loadFromText(c->text);
        EXPECT_EQ(actual.toText(), expected.toText());
    }
}

TEST(SettingsReader, AcceptsTheLooseLayoutAndStopsAtWhatItCannotRead) {
    const ReadCase cases[] = {
        // Nothing usable.
        {"", nullptr},
        {" \t\r\n ", nullptr},
        {"{}", nullptr},
        {"[{\"rigBaud\": 4800}]", nullptr},
        {"x{\"rigBaud\": 4800}", nullptr},
        // Spacing, commas and order are free.
        {" \n{\r\n\t\"rigBaud\":\t4800\r\n}", [](Settings& s) { s.rigBaud = 4800; }},
        {"{\"rigBaud\": 4800 \"rigModel\": 2}",
         [](Settings& s) {
             s.rigBaud = 4800;
             s.rigModel = 2;
         }},
        {"{,\"rigBaud\": 4800,,,\"rigModel\": 2,}",
         [](Settings& s) {
             s.rigBaud = 4800;
             s.rigModel = 2;
         }},
        {"{\"rigBaud\": null \"rigModel\": 2}", [](Settings& s) { s.rigModel = 2; }},
        // The parse ends at the closing brace or at anything unexpected.
        {"{\"rigBaud\": 4800} \"rigModel\": 2", [](Settings& s) { s.rigBaud = 4800; }},
        {"{\"rigBaud\": 4800 ; \"rigModel\": 2}", [](Settings& s) { s.rigBaud = 4800; }},
        {"{\"rigBaud\": 4800, \"rigModel\" 2}", [](Settings& s) { s.rigBaud = 4800; }},
        {"{\"rigBaud\": 4800, \"rigMod", [](Settings& s) { s.rigBaud = 4800; }},
        {"{\"rigBaud\": 4800, \"rigModel\":  \n", [](Settings& s) { s.rigBaud = 4800; }},
        {"{\"rigModel\": [1, 2], \"rigBaud\": 4800}", nullptr},
        {"{\"rigModel\": {\"a\": 1}, \"rigBaud\": 4800}", nullptr},
        {"{\"rigModel\": +5, \"rigBaud\": 4800}", nullptr},
        {"{\"rigModel\": .5, \"rigBaud\": 4800}", nullptr},
        // Keys: exact, case-sensitive, last one wins, no escapes.
        {"{\"RigModel\": 5}", nullptr},
        {"{\"rigBaud\": 1, \"rigBaud\": 2}", [](Settings& s) { s.rigBaud = 2; }},
        {"{\"a\\\": 1, \"rigModel\": 3}", [](Settings& s) { s.rigModel = 3; }},
        // Booleans: any word starting with t or f.
        {"{\"rigEnabled\": tru, \"setSystemClock\": tomato}",
         [](Settings& s) {
             s.rigEnabled = true;
             s.setSystemClock = true;
         }},
        {"{\"rigEnabled\": true, \"rigEnabled\": fals}", nullptr},
        {"{\"rigEnabled\": True}", nullptr},
        {"{\"rigEnabled\": \"true\"}", nullptr},
        {"{\"rigEnabled\": 1}", nullptr},
        // Numbers.
        {"{\"freqKhz\": 5000.7}", [](Settings& s) { s.freqKhz = 5000; }},
        {"{\"freqKhz\": -2500}", [](Settings& s) { s.freqKhz = -2500; }},
        {"{\"rigBaud\": -1.5}", [](Settings& s) { s.rigBaud = -1; }},
        {"{\"rigBaud\": 12-3}", [](Settings& s) { s.rigBaud = 12; }},
        {"{\"rigBaud\": 1e3}", [](Settings& s) { s.rigBaud = 1000; }},
        {"{\"rigBaud\": \"9600\"}", nullptr},
        // Strings.
        {"{\"rigMode\": \"\"}", [](Settings& s) { s.rigMode = ""; }},
        {"{\"rigMode\": null}", nullptr},
        {"{\"rigMode\": 5}", nullptr},
        {"{\"rigPort\": \"a\\\"b\\\\c\"}", [](Settings& s) { s.rigPort = "a\"b\\c"; }},
        {"{\"rigPort\": \"a\\nb\\\\\"}", [](Settings& s) { s.rigPort = "a\\nb\\"; }},
        {"{\"rigPort\": \"COM3\n", [](Settings& s) { s.rigPort = "COM3\n"; }},
        {"{\"rigPort\": \"COM3\\", [](Settings& s) { s.rigPort = "COM3\\"; }},
    };
    checkReadCases(std::begin(cases), std::end(cases));
}

// Tokens strtod rejects or that overflow a double read as null and the parse
// goes on after them; numbers beyond the member's integer range change nothing.
TEST(SettingsReader, NumbersOutsideTheMembersRangeLeaveThemUnchanged) {
    // -e5 is consumed as one bad number and the parse goes on, but -x stops it at the x, so
    // rigModel stays at its default. The fraction is dropped before the range counts: 2147483647.9
    // fits as INT32_MAX, while 2147483648 does not. INT64_MAX has no exact double and rounds up to
    // 2^63, which is out of range, whereas -2^63 is exact and fits.
    const ReadCase cases[] = {
        {"{\"rigBaud\": -, \"rigModel\": 2}", [](Settings& s) { s.rigModel = 2; }},
        {"{\"rigBaud\": -e5, \"rigModel\": 2}", [](Settings& s) { s.rigModel = 2; }},
        {"{\"rigBaud\": -x, \"rigModel\": 2}", nullptr},
        {"{\"rigBaud\": 1e999, \"rigModel\": 2}", [](Settings& s) { s.rigModel = 2; }},
        {"{\"freqKhz\": -1e999}", nullptr},
        {"{\"rigBaud\": 1e-999}", [](Settings& s) { s.rigBaud = 0; }},
        {"{\"rigBaud\": 3e9}", nullptr},
        {"{\"rigBaud\": 2147483648}", nullptr},
        {"{\"rigBaud\": -2147483649}", nullptr},
        {"{\"rigBaud\": 2147483647.9}", [](Settings& s) { s.rigBaud = INT32_MAX; }},
        {"{\"rigBaud\": -2147483648.9}", [](Settings& s) { s.rigBaud = INT32_MIN; }},
        {"{\"freqKhz\": 5000000000}", [](Settings& s) { s.freqKhz = 5'000'000'000; }},
        {"{\"freqKhz\": 1e30}", nullptr},
        {"{\"freqKhz\": 9223372036854775807}", nullptr},  // reads as 2^63
        {"{\"freqKhz\": -9223372036854775808}", [](Settings& s) { s.freqKhz = INT64_MIN; }},
    };
    checkReadCases(std::begin(cases), std::end(cases));
}

// Fractions are kept; a number out of range or of the wrong kind changes
// nothing. propagationDelayMs is -1 (computed) or 0..1000.
TEST(SettingsReader, DelayKeysTakeFractionsWithinTheirRanges) {
    // The limits themselves are accepted, as with -90, 180 and 1000. For propagationDelayMs the
    // gap between -1 and 0 is refused, so -0.5 changes nothing. A later null undoes a latitude
    // read earlier in the same text.
    const ReadCase cases[] = {
        {"{\"receiverLatitude\": 40.0150, \"receiverLongitude\": -105.2705}",
         [](Settings& s) {
             s.receiverLatitude = 40.015;
             s.receiverLongitude = -105.2705;
         }},
        {"{\"receiverLatitude\": -90, \"receiverLongitude\": 180}",
         [](Settings& s) {
             s.receiverLatitude = -90;
             s.receiverLongitude = 180;
         }},
        {"{\"receiverLatitude\": 90.0001, \"receiverLongitude\": -180.5}", nullptr},
        {"{\"receiverLatitude\": \"40\", \"receiverLongitude\": true}", nullptr},
        {"{\"receiverLatitude\": 40, \"receiverLatitude\": null}", nullptr},
        {"{\"propagationDelayMs\": 7.25}", [](Settings& s) { s.propagationDelayMs = 7.25; }},
        {"{\"propagationDelayMs\": 0}", [](Settings& s) { s.propagationDelayMs = 0; }},
        {"{\"propagationDelayMs\": 1000}", [](Settings& s) { s.propagationDelayMs = 1000; }},
        {"{\"propagationDelayMs\": -0.5}", nullptr},
        {"{\"propagationDelayMs\": -2}", nullptr},
        {"{\"propagationDelayMs\": 1000.5}", nullptr},
        {"{\"receiverDelayMs\": -3.5}", [](Settings& s) { s.receiverDelayMs = -3.5; }},
        {"{\"receiverDelayMs\": 1001}", nullptr},
        {"{\"receiverDelayMs\": 1e999, \"rigModel\": 2}", [](Settings& s) { s.rigModel = 2; }},
    };
    checkReadCases(std::begin(cases), std::end(cases));
}

// null forgets a position; a number the reader cannot hold (1e999) is no
// null and leaves it.
TEST(SettingsReader, NullForgetsThePositionAnOverflowDoesNot) {
    Settings settings;
    settings.receiverLatitude = 40.0;
    settings.receiverLongitude = -105.0;
    // Both tokens overflow to infinity. If they were handled like a literal null, the position set
    // above would be forgotten.
    settings.loadFromText("{\"receiverLatitude\": 1e999, \"receiverLongitude\": -1e999}");
    EXPECT_EQ(settings.receiverLatitude, 40.0);
    EXPECT_EQ(settings.receiverLongitude, -105.0);
    EXPECT_TRUE(settings.receiverPositionKnown());
    // Forgetting one coordinate is enough to make the position unknown, and the other keeps its
    // value.
    settings.loadFromText("{\"receiverLongitude\": null}");
    EXPECT_EQ(settings.receiverLatitude, 40.0);
    EXPECT_FALSE(settings.receiverPositionKnown());
}

}  // namespace
