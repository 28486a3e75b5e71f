// setSystemClock and the clock shim. Every call that could reach the real
// clock happens in a child: this program started again, without the right to
// set the clock, with or without the shim preloaded.
#include "output/clocksync.h"
#include "platform/systemclock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "clockshim_env.h"

namespace {

const char* const kCallVariable = "TIRNWADE_CLOCKSYNC_TEST_CALL";
// For want of CAP_SYS_TIME, as the kernel and the refusing shim answer; and
// for an instant refused before the call, the kernel's reason for the ones
// it cannot hold.
const std::string kRefusal =
    "clock_settime failed: Operation not permitted (need root or CAP_SYS_TIME)";
const std::string kOutOfRange = "clock_settime failed: Invalid argument";

// ---- child side ---------------------------------------------------------


// Prints "<set|refused>|<error text afterwards>" for an instant in nanoseconds
// (the program's call) or in whole seconds (the system's), and
// "<result> <errno>" for the raw calls that only exercise the shim.
int performCall(const std::string& verb, long long a, long long b) {
    std::string error = "old content";
    if (verb == "ns" || verb == "s") {
        using namespace std::chrono;
        bool set = false;
        if (verb == "ns") {
            set = setSystemClock(
                system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(a))),
                error);
        } else {
            // Whole seconds reach the system's own call, whose range is wider
            // than a time point's.
            platform::ClockSetting setting = platform::setUtcClock(a, 0);
            if (!setting) error = setting.refusal;
            set = setting.set;
        }
        std::printf("%s|%s", set ? "set" : "refused", error.c_str());
        return 0;
    }
    if (verb == "read") {
        // Every way the program and its libraries read the system clock.
        using namespace std::chrono;
        timeval tv{};
        gettimeofday(&tv, nullptr);
        timespec coarse{};
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
        std::printf("%lld %lld %lld %lld",
                    static_cast<long long>(
                        duration_cast<seconds>(system_clock::now().time_since_epoch()).count()),
                    static_cast<long long>(time(nullptr)), static_cast<long long>(tv.tv_sec),
                    static_cast<long long>(coarse.tv_sec));
        return 0;
    }
    if (verb == "wait") {
        // A wait of `a` ms with its deadline on the system clock, as PortAudio waits.
        using namespace std::chrono;
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        const long long ns = deadline.tv_nsec + a * 1'000'000LL;
        deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000LL);
        deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
        const auto start = steady_clock::now();
        pthread_mutex_lock(&mutex);
        while (pthread_cond_timedwait(&cond, &mutex, &deadline) == 0) {
        }
        pthread_mutex_unlock(&mutex);
        std::printf("%lld",
                    static_cast<long long>(
                        duration_cast<milliseconds>(steady_clock::now() - start).count()));
        return 0;
    }
    int result = -1;
    if (verb == "settimeofday") {
        timeval tv{static_cast<time_t>(a), static_cast<suseconds_t>(b)};
        result = settimeofday(&tv, nullptr);
    } else if (verb == "monotonic") {
        timespec ts{static_cast<time_t>(a), static_cast<long>(b)};
        result = clock_settime(CLOCK_MONOTONIC, &ts);
    } else {
        return 2;
    }
    std::printf("%d %d", result, result == 0 ? 0 : errno);
    return 0;
}

int runRequestedCall(const char* request) {
    // Last line of defence: should setpriv ever be bypassed, never touch the clock.
    if (clockshim::holdsClockRight()) {
        std::printf("child holds CAP_SYS_TIME, call skipped");
        return 3;
    }
    char verb[16] = {};
    long long a = 0, b = 0;
    if (std::sscanf(request, "%15s %lld %lld", verb, &a, &b) < 1) return 2;
    return performCall(verb, a, b);
}

// Runs before main, so the child does its one call without starting the tests.
struct ChildCall {
    ChildCall() {
        if (const char* request = std::getenv(kCallVariable)) {
            const int code = runRequestedCall(request);
            std::fflush(stdout);
            std::_Exit(code);
        }
    }
} g_childCall;

// ---- parent side --------------------------------------------------------

std::string selfPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

clockshim::Run callInChild(const std::string& request, clockshim::Options options = {}) {
    options.env.push_back(std::string(kCallVariable) + "=" + request);
    clockshim::Run run = clockshim::runWithClockShim({selfPath()}, options);
    EXPECT_EQ(run.exitCode, 0) << request << "\nout: " << run.out << "\nerr: " << run.err;
    return run;
}

using Lines = std::vector<std::string>;

std::string nowRequest(const char* verb) {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const long long value = std::string(verb) == "ns" ? duration_cast<nanoseconds>(since).count()
                                                      : duration_cast<seconds>(since).count();
    return std::string(verb) + " " + std::to_string(value);
}

// To the nanosecond, as clock_settime takes it (Windows keeps SetSystemTime's
// millisecond; tests/windows checks that side).
TEST(SetSystemClock, SetsTheInstantToTheNanosecond) {
    struct Case {
        const char* request;
        const char* recorded;
    };
    const Case cases[] = {
        {"ns 0", "0 0"},  // the Unix epoch
        {"ns 1700000000123456789", "1700000000 123456789"},  // 2023-11-14 22:13:20.123456789
        {"s 1700000000", "1700000000 0"},
        // Before 1970 the second is the one below and the nanoseconds count up from it.
        {"ns -1", "-1 999999999"},
        {"ns -1500000", "-1 998500000"},
        {"s -11644473600", "-11644473600 0"},  // 1601-01-01, the earliest instant
        {"s 910692730085", "910692730085 0"},  // the last whole second a file time holds
        {"ns -9223372036854775808", "-9223372037 145224192"},  // the time point's range, 1677
        {"ns 9223372036854775807", "9223372036 854775807"},    // ... to 2262
    };
    for (const Case& c : cases) {
        const clockshim::Run run = callInChild(c.request);
        EXPECT_EQ(run.out, "set|old content") << c.request;
        EXPECT_EQ(run.clockSets, Lines{c.recorded}) << c.request;
    }
}

TEST(SetSystemClock, RefusesInstantsNoCalendarCanHold) {
    const char* requests[] = {
        "s -11644473601",  // a second before 1601
        "s 910692730086",  // the first second whose file time overflows
        "s 9223372036854775807",
        "s -9223372036854775808",
    };
    for (const char* request : requests) {
        const clockshim::Run run = callInChild(request);
        EXPECT_EQ(run.out, "refused|" + kOutOfRange) << request;
        EXPECT_TRUE(run.clockSets.empty()) << request;
    }
}

TEST(SetSystemClock, ReplacesTheErrorTextWhenTheSystemRefuses) {
    // No shim: the real call, refused for want of CAP_SYS_TIME. The instant is
    // now, so that even a failed safeguard would not move the clock visibly.
    clockshim::Options withoutShim;
    withoutShim.preload = false;
    for (const char* verb : {"ns", "s"}) {
        const clockshim::Run run = callInChild(nowRequest(verb), withoutShim);
        EXPECT_EQ(run.out, "refused|" + kRefusal) << verb;
    }
}

TEST(ClockShim, RecordsARequestItIsToldToRefuse) {
    clockshim::Options refusing;
    refusing.refuse = true;
    const clockshim::Run run = callInChild("ns 1700000000123456789", refusing);
    EXPECT_EQ(run.out, "refused|" + kRefusal);
    EXPECT_EQ(run.clockSets, Lines{"1700000000 123456789"});
}

TEST(ClockShim, RecordsSettimeofdayAndLeavesOtherClocksToTheSystem) {
    const clockshim::Run timeOfDay = callInChild("settimeofday 1700000000 123456");
    EXPECT_EQ(timeOfDay.out, "0 0");
    EXPECT_EQ(timeOfDay.clockSets, Lines{"1700000000 123456000"});

    // The kernel never lets anyone set the monotonic clock.
    const clockshim::Run monotonic = callInChild("monotonic 1 0");
    EXPECT_EQ(monotonic.out, "-1 " + std::to_string(EINVAL));
    EXPECT_TRUE(monotonic.clockSets.empty());
}

// A clock a day and 7 s behind, as every reader in the program sees it; a
// request to set the clock is recorded as asked, and a timed wait waits as
// long as it meant to.
TEST(ClockShim, ShiftsEveryReadingOfTheSystemClockButNotTheRequests) {
    clockshim::Options shifted;
    shifted.env.push_back("TIRNWADE_CLOCKSHIM_OFFSET_NS=-86407000000000");
    const long long before = static_cast<long long>(std::time(nullptr));
    const clockshim::Run read = callInChild("read", shifted);
    const long long after = static_cast<long long>(std::time(nullptr));
    long long seen[4] = {};
    ASSERT_EQ(std::sscanf(read.out.c_str(), "%lld %lld %lld %lld", &seen[0], &seen[1], &seen[2],
                          &seen[3]),
              4)
        << read.out;
    for (long long s : seen) {
        EXPECT_GE(s, before - 86407 - 1) << read.out;
        EXPECT_LE(s, after - 86407) << read.out;
    }

    const clockshim::Run set = callInChild("ns 1700000000123456789", shifted);
    EXPECT_EQ(set.clockSets, Lines{"1700000000 123456789"});

    // A deadline read off the shifted clock still lies 300 ms ahead.
    const clockshim::Run wait = callInChild("wait 300", shifted);
    EXPECT_GE(std::atoll(wait.out.c_str()), 290) << wait.out;
    EXPECT_LT(std::atoll(wait.out.c_str()), 5000) << wait.out;
}

}  // namespace
