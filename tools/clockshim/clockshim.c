/*
 * LD_PRELOAD library that records requests to set the system clock instead of
 * carrying them out, so that tests (and people) can run the real program and
 * see what it would have set.
 *
 * Intercepted: clock_settime(CLOCK_REALTIME, ...) and settimeofday with a time.
 * Every other clock, and settimeofday with only a time zone, goes on to the C
 * library untouched.
 *
 * Environment:
 *   TIRNWADE_CLOCKSHIM_LOG   file to which each request is appended as one
 *                            line "<seconds> <nanoseconds>\n" (seconds since
 *                            1970, may be negative; nanoseconds 0..999999999).
 *                            Unset: nothing is recorded, requests still succeed.
 *                            Set but not writable: the request fails with EIO,
 *                            so a broken test set-up shows instead of passing.
 *   TIRNWADE_CLOCKSHIM_FAIL  non-empty: every intercepted request is recorded
 *                            all the same and then refused with EPERM, as the
 *                            kernel refuses a process without CAP_SYS_TIME.
 *   TIRNWADE_CLOCKSHIM_OFFSET_NS
 *                            a whole number of nanoseconds added to every
 *                            reading of the system clock in this process
 *                            (clock_gettime with CLOCK_REALTIME or its coarse
 *                            form, gettimeofday, time): a clock that is off,
 *                            without touching the real one. Requests to set
 *                            the clock are recorded as asked, unshifted.
 *                            Deadlines given to pthread_cond_timedwait, which
 *                            the kernel measures on the real clock, are moved
 *                            back by the same amount, so that a library's
 *                            timed wait (PortAudio's thread start) still waits
 *                            as long as it meant to.
 *   TIRNWADE_CLOCKSHIM_AT_LOG
 *                            file to which the machine's own clock at each
 *                            recorded request is appended, one line
 *                            "<seconds> <nanoseconds>\n" each: when a request
 *                            was made, to judge the value it asked for.
 *
 * Malformed requests get the kernel's answer (EINVAL) and are not
 * recorded. The real clock is never changed by an intercepted request.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*ClockSetter)(clockid_t, const struct timespec*);
typedef int (*ClockGetter)(clockid_t, struct timespec*);
typedef int (*TimeOfDaySetter)(const struct timeval*, const struct timezone*);

static int fail(int error) {
    errno = error;
    return -1;
}

/* One write with O_APPEND, so lines from several processes do not interleave. */
static int appendLine(const char* path, long long seconds, long nanoseconds) {
    char line[64];
    int length = snprintf(line, sizeof line, "%lld %ld\n", seconds, nanoseconds);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t written = write(fd, line, (size_t)length);
    close(fd);
    return written == length ? 0 : -1;
}

static int machineClock(struct timespec* now);

static int record(long long seconds, long nanoseconds) {
    const char* path = getenv("TIRNWADE_CLOCKSHIM_LOG");
    if (path == NULL || path[0] == '\0') return 0;
    const char* atPath = getenv("TIRNWADE_CLOCKSHIM_AT_LOG");
    struct timespec now;
    if (atPath != NULL && atPath[0] != '\0' &&
        (machineClock(&now) != 0 ||
         appendLine(atPath, (long long)now.tv_sec, now.tv_nsec) != 0)) {
        return -1;
    }
    return appendLine(path, seconds, nanoseconds);
}

static int recordAndAnswer(long long seconds, long nanoseconds) {
    if (record(seconds, nanoseconds) != 0) return fail(EIO);
    const char* refuse = getenv("TIRNWADE_CLOCKSHIM_FAIL");
    if (refuse != NULL && refuse[0] != '\0') return fail(EPERM);
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec* tp) {
    if (clock != CLOCK_REALTIME) {
        ClockSetter real = (ClockSetter)dlsym(RTLD_NEXT, "clock_settime");
        return real != NULL ? real(clock, tp) : fail(ENOSYS);
    }
    if (tp->tv_nsec < 0 || tp->tv_nsec >= 1000000000L) return fail(EINVAL);
    return recordAndAnswer((long long)tp->tv_sec, tp->tv_nsec);
}

int settimeofday(const struct timeval* tv, const struct timezone* tz) {
    if (tv == NULL) {
        TimeOfDaySetter real = (TimeOfDaySetter)dlsym(RTLD_NEXT, "settimeofday");
        return real != NULL ? real(tv, tz) : fail(ENOSYS);
    }
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000L) return fail(EINVAL);
    return recordAndAnswer((long long)tv->tv_sec, (long)tv->tv_usec * 1000L);
}

/* ---------------------------------------------------------- a clock that is off */

static long long readingOffsetNs(void) {
    const char* text = getenv("TIRNWADE_CLOCKSHIM_OFFSET_NS");
    return text != NULL ? strtoll(text, NULL, 10) : 0;
}

static void shift(struct timespec* tp, long long offsetNs) {
    long long ns = (long long)tp->tv_nsec + offsetNs % 1000000000LL;
    long long seconds = (long long)tp->tv_sec + offsetNs / 1000000000LL;
    if (ns < 0) {
        ns += 1000000000LL;
        --seconds;
    } else if (ns >= 1000000000LL) {
        ns -= 1000000000LL;
        ++seconds;
    }
    tp->tv_sec = (time_t)seconds;
    tp->tv_nsec = (long)ns;
}

static int realClockGettime(clockid_t clock, struct timespec* tp) {
    ClockGetter real = (ClockGetter)dlsym(RTLD_NEXT, "clock_gettime");
    return real != NULL ? real(clock, tp) : fail(ENOSYS);
}

static int machineClock(struct timespec* now) { return realClockGettime(CLOCK_REALTIME, now); }

int clock_gettime(clockid_t clock, struct timespec* tp) {
    const int result = realClockGettime(clock, tp);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        shift(tp, readingOffsetNs());
    }
    return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    if (tz != NULL) {
        struct timezone* zone = (struct timezone*)tz;
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
    if (out != NULL) *out = now.tv_sec;
    return now.tv_sec;
}

typedef int (*ConditionWaiter)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
    ConditionWaiter real = (ConditionWaiter)dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    if (real == NULL) return ENOSYS;
    const long long offsetNs = readingOffsetNs();
    if (offsetNs == 0) return real(cond, mutex, deadline);
    struct timespec machine = *deadline;
    shift(&machine, -offsetNs);
    return real(cond, mutex, &machine);
}
