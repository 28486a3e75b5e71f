// Checks of the platform layer that only a Windows run can make: the clock
// setter's refusal, the portable calendar against the Windows runtime, and
// the ffmpeg child process. Run with the ffmpeg stand-in's folder first on
// PATH and a scratch folder as the only argument; prints one line per check
// and a closing "N passed, N failed".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "output/clocksync.h"
#include "calendar.h"
#include "platform/childprocess.h"
#include "platform/files.h"
#include "platform/systemclock.h"

namespace {

// Both counters change only in check; main prints them and takes its exit code from g_failed
// alone, so a skipped check cannot fail the run.
int g_passed = 0;
int g_failed = 0;

// A failure is only counted and the caller carries on, so each later step has to cope with an
// earlier one having failed.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    ++(ok ? g_passed : g_failed);
}

// Wine's SetSystemTime refuses steps of more than about half a second and
// never touches the host clock. On a real Windows run with the right to
// change the time, the refusal check would set the clock, so it runs under
// wine only.
bool underWine() {
    // GetModuleHandleA adds no reference to the module, so there is nothing to release. The export
    // wine_get_version exists in wine's ntdll and not in the Windows one.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void checkClockRefusal() {
    if (!underWine()) {
        std::printf("skip clock refusal: not running under wine\n");
        return;
    }
    const char* const refusal = "SetSystemTime failed (need Administrator privileges)";
    // 2001-01-01: far more than the half second wine lets through.
    std::string error = "left over";
    const auto past = std::chrono::system_clock::time_point(std::chrono::seconds(978307200));
    // The call stands in its own statement so that error is filled in before the message below is
    // built from it.
    bool refused = !setSystemClock(past, error);
    check(refused && error == refusal, "a large step to a whole second is refused: " + error);
    // Reset, or the second check could pass on the text left by the first call.
    error = "left over";
    refused = !setSystemClock(past + std::chrono::nanoseconds(123456789), error);
    check(refused && error == refusal, "a large step by time point is refused: " + error);
    // 1601 is where Windows file times begin, 11644473600 s before 1970, so the first value lies
    // one second too early. 1000000000 is the first nanosecond count that no longer fits in a
    // second.
    check(!platform::setUtcClock(-11644473601, 0) && !platform::setUtcClock(0, 1000000000),
          "an instant before 1601, or nanoseconds beyond a second, are refused before the "
          "system call");
}

// The fields are compared without offsets, so UtcFields has to number them as std::tm does: months
// from 0, years from 1900.
bool sameFields(const platform::UtcFields& f, const std::tm& t) {
    return f.second == t.tm_sec && f.minute == t.tm_min && f.hour == t.tm_hour &&
           f.dayOfMonth == t.tm_mday && f.month == t.tm_mon && f.yearsSince1900 == t.tm_year &&
           f.dayOfWeek == t.tm_wday && f.dayOfYear == t.tm_yday;
}

// The runtime's calendar covers 1970 to 3000; the portable one must agree
// with it wherever both exist.
void checkCalendarAgainstRuntime() {
    // Chosen around leap days: 68169599 and 68169600 straddle the start of 1972-02-29, 951782399
    // is the last second before 2000-02-29 and 951868800 the first of March 1. 4107542399 and
    // 4107542400 straddle the end of February 2100, which has no 29th. The last is the final
    // second of the year 3000.
    const int64_t instants[] = {0,          68169599,   68169600,   951782399,  951868800,
                                1797252896, 4107542399, 4107542400, 32535215999};
    bool agree = true;
    for (int64_t s : instants) {
        platform::UtcFields ours;
        std::tm theirs{};
        const __time64_t t = s;
        const bool ok = platform::utcFieldsFromSeconds(s, ours) && _gmtime64_s(&theirs, &t) == 0;
        if (!ok || !sameFields(ours, theirs)) {
            std::printf("     differs at %lld\n", static_cast<long long>(s));
            agree = false;
        }
    }
    check(agree, "utcFieldsFromSeconds matches _gmtime64_s");

    // Numbered as in std::tm, several out of range on purpose. Month 12 of 2026 is January 2027,
    // day 0 of January 2026 is 2025-12-31, and month -1 of 2024 is December 2023. 25:61:61 on
    // 2025-06-30 carries to 02:02:01 on July 1, and 2100-02-29 becomes March 1.
    struct Fields {
        int year, month, day, hour, minute, second;
    } const cases[] = {
        {126, 11, 14, 12, 54, 56}, {100, 1, 29, 0, 0, 0},    {126, 12, 1, 0, 0, 0},
        {126, 0, 0, 0, 0, 0},      {125, 5, 30, 25, 61, 61}, {124, -1, 1, 0, 0, 0},
        {200, 1, 29, 23, 59, 59},  {70, 0, 1, 0, 0, 0},
    };
    agree = true;
    for (const Fields& c : cases) {
        platform::UtcFields ours;
        ours.yearsSince1900 = c.year;
        ours.month = c.month;
        ours.dayOfMonth = c.day;
        ours.hour = c.hour;
        ours.minute = c.minute;
        ours.second = c.second;
        std::tm theirs{};
        theirs.tm_year = c.year;
        theirs.tm_mon = c.month;
        theirs.tm_mday = c.day;
        theirs.tm_hour = c.hour;
        theirs.tm_min = c.minute;
        theirs.tm_sec = c.second;
        // _mkgmtime64 normalises the tm it is given, so the message below prints the fields from
        // c.
        if (platform::utcSecondsFromFields(ours) != _mkgmtime64(&theirs)) {
            std::printf("     differs at %d-%d-%d %d:%d:%d\n", c.year, c.month, c.day, c.hour,
                        c.minute, c.second);
            agree = false;
        }
    }
    check(agree, "utcSecondsFromFields matches _mkgmtime64, carries included");

    // The second may change between two readings, so the value is bracketed by two runtime
    // readings instead of compared with one.
    const __time64_t before = _time64(nullptr);
    const int64_t now = platform::nowUtcSeconds();
    const __time64_t after = _time64(nullptr);
    check(before <= now && now <= after, "nowUtcSeconds reads the clock _time64 reads");
}

void writeLe(FILE* f, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), f);
}

// A 48 kHz mono 16-bit WAV whose samples are -count/2 .. count/2 - 1
// (count at most 65536).
bool writeRampWav(const std::string& path, int count) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint32_t dataBytes = static_cast<uint32_t>(count) * 2;
    std::fputs("RIFF", f);
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36.
    writeLe(f, 36 + dataBytes, 4);
    std::fputs("WAVEfmt ", f);
    // In order: fmt chunk size, format 1 for integer PCM, channels, sample rate, bytes per second
    // (48000 * 2), bytes per frame and bits per sample. Each entry is written with the width at
    // the same index in widths.
    const uint32_t header[] = {16, 1, 1, 48000, 96000, 2, 16};
    const int widths[] = {4, 2, 2, 4, 4, 2, 2};
    for (int i = 0; i < 7; ++i) writeLe(f, header[i], widths[i]);
    std::fputs("data", f);
    writeLe(f, dataBytes, 4);
    // The mask keeps the low half of the two's complement value: with count 65536 the first
    // sample, -32768, becomes 0x8000 and is written as 00 80.
    for (int i = 0; i < count; ++i) writeLe(f, static_cast<uint32_t>(i - count / 2) & 0xFFFF, 2);
    return std::fclose(f) == 0;
}

std::vector<std::string> ffmpegArgs(const std::string& path) {
    return {"ffmpeg", "-i",  path, "-f",        "f32le", "-ar",
            "48000",  "-ac", "1",  "-loglevel", "quiet", "-"};
}

void checkChildProcess(const std::string& scratch) {
    platform::ChildProcess child;
    std::string error;
    const bool startedMissing = child.start({"tirnwade-no-such-program"}, error);
    check(!startedMissing && !error.empty() && !child.running(),
          "a program missing from PATH is not started: " + error);

    // Every character cmd.exe would act on, in a name Windows allows.
    const std::string wav = scratch + "\\ramp %PATH% ^& (x) !y!.wav";
    // One sample for each 16-bit value, which makes 262144 bytes of float output.
    const int count = 65536;
    if (!writeRampWav(wav, count)) {
        check(false, "scratch WAV written");
        return;
    }
    // The 16 spare floats let surplus output show up as a wrong byte count.
    std::vector<float> samples(count + 16);
    bool started = child.start(ffmpegArgs(wav), error);
    const size_t got = started ? child.readFull(samples.data(), samples.size() * sizeof(float)) : 0;
    bool exact = got == count * sizeof(float);
    // Starting from exact keeps a short read from being compared. The equality is exact because a
    // 16-bit integer divided by 32768 fits a float without rounding; the first sample is -1.0.
    for (int i = 0; exact && i < count; ++i) exact = samples[i] == (i - count / 2) / 32768.0f;
    check(started && exact && child.atEnd(),
          "the path reaches ffmpeg unchanged and every sample comes through the pipe");
    const int status = child.finish();
    check(status == 0 && child.finish() == 0 && !child.running() && child.pid() == -1,
          "finish reports the exit code, twice, and forgets the child");

    // Windows hands a child one command line that the child splits itself, so empty arguments,
    // quotes, blanks and backslashes before a quote are where an argument would get lost or
    // changed.
    const std::vector<std::string> odd = {
        "a b", "", "q\"uote", "tail\\", "spaced tail\\", "\\\\x\\\\\"\"", "%PATH%", "^&|<>", "\t"};
    std::vector<std::string> argv = {"ffmpeg", "--standin-echo"};
    argv.insert(argv.end(), odd.begin(), odd.end());
    std::string echoed(4096, '\0');
    started = child.start(argv, error);
    echoed.resize(started ? child.readFull(&echoed[0], echoed.size()) : 0);
    std::string expected;
    // The closing NUL keeps the empty argument and the boundaries between arguments visible in the
    // comparison.
    for (const std::string& a : odd) expected += a + '\0';
    check(started && echoed == expected && child.finish() == 0,
          "every argument reaches the child as it was given");
    // When the check stops at an earlier condition its finish is never reached, and a child still
    // held would make the next start fail. After a pass this is just a repeated finish.
    child.finish();

    started = child.start(ffmpegArgs(scratch + "\\missing.wav"), error);
    // The 1 stands for a failed start, so that it cannot look like an empty stream.
    const size_t none = started ? child.readFull(samples.data(), 64) : 1;
    check(started && none == 0 && child.finish() == 1,
          "a missing file gives an empty stream and ffmpeg's failure status");
    child.finish();

    started = child.start(ffmpegArgs(wav), error);
    const bool partial = started && child.readFull(samples.data(), 4000) == 4000;
    check(partial && child.finish() == 3,
          "closing early ends a child that is still writing (its write fails)");
    child.finish();

    // Ten minutes; a child left to finish its sleep would return 7, so 1 shows that it was
    // terminated.
    started = child.start({"ffmpeg", "--standin-sleep", "600000"}, error);
    check(started && child.pid() > 0 && child.finish() == 1,
          "a child that neither writes nor ends is terminated");
    child.finish();

    started = child.start({"ffmpeg", "--standin-sleep", "0"}, error);
    // The first child may have exited by now, but it has not been collected with finish, so the
    // refusal is still expected. Its own status 7 must survive the refused start.
    const bool again = child.start({"ffmpeg", "--standin-sleep", "0"}, error);
    check(started && !again && error == "a child process is already running" && child.finish() == 7,
          "a second start while a child runs is refused");
}

void checkDirectories(const std::string& scratch) {
    // Nothing removes this folder afterwards, so the first call succeeds only in a scratch folder
    // without one from an earlier run.
    const std::string dir = scratch + "\\made here";
    check(platform::makeDirectory(dir) && !platform::makeDirectory(dir),
          "makeDirectory makes a folder once and fails when it exists");
    check(!platform::makeDirectory(scratch + "\\no\\parents"), "makeDirectory makes no parents");
}

// The settings file is replaced by renaming a new file over it.
void checkAtomicReplace(const std::string& scratch) {
    const std::string file = scratch + "\\replaced.json";
    std::string error;
    const bool first = platform::replaceFileAtomically(file, "old", error);
    const bool second = platform::replaceFileAtomically(file, "new\n", error);
    std::string content(16, '\0');
    FILE* f = std::fopen(file.c_str(), "rb");
    // Opened in binary, so the carriage return added by text mode is seen: "new\n" is read back as
    // 5 bytes. The 16-byte buffer leaves room for surplus content to show.
    content.resize(f ? std::fread(&content[0], 1, content.size(), f) : 0);
    if (f) std::fclose(f);
    WIN32_FIND_DATAA found;
    int beside = 0;
    HANDLE search = FindFirstFileA((file + ".tmp-*").c_str(), &found);
    // An invalid handle means that no name matched, the wanted result; otherwise the first match
    // is already in found, hence the do loop.
    if (search != INVALID_HANDLE_VALUE) {
        do ++beside;
        while (FindNextFileA(search, &found));
        FindClose(search);
    }
    check(first && second && content == "new\r\n" && beside == 0,
          "replaceFileAtomically replaces a file, in text mode, and leaves no temporary file: " +
              error);
    check(!platform::replaceFileAtomically(scratch + "\\no folder\\x.json", "x", error),
          "replaceFileAtomically fails in a missing folder: " + error);
}

// Only a named pipe or a stream URL is live on Windows; a file is not.
void checkLiveInput(const std::string& scratch) {
    // The file that checkAtomicReplace leaves behind, so that check has to run first.
    const std::string file = scratch + "\\replaced.json";
    check(platform::inputIsLive("\\\\.\\pipe\\sdr-audio") &&
              platform::inputIsLive("//./pipe/sdr-audio") &&
              platform::inputIsLive("http://192.0.2.1:8073/audio") &&
              !platform::inputIsLive(file) && !platform::inputIsLive("C://recordings/x.wav") &&
              !platform::inputIsLive("file:///C:/x.wav"),
          "inputIsLive: named pipes and stream URLs, not files");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCRATCH-FOLDER\n", argv[0]);
        return 2;
    }
    checkClockRefusal();
    checkCalendarAgainstRuntime();
    // The scratch folder has to exist already, since none of the checks creates it.
    checkChildProcess(argv[1]);
    checkDirectories(argv[1]);
    checkAtomicReplace(argv[1]);
    checkLiveInput(argv[1]);
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
