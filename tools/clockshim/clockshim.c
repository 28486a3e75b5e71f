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
 *
 * Malformed requests get the kernel's answer (EINVAL) and are not
 * recorded. The real clock is never changed by an intercepted request.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*ClockSetter)(clockid_t, const struct timespec*);
typedef int (*TimeOfDaySetter)(const struct timeval*, const struct timezone*);

static int fail(int error) {
    errno = error;
    return -1;
}

/* One write with O_APPEND, so lines from several processes do not interleave. */
static int record(long long seconds, long nanoseconds) {
    const char* path = getenv("TIRNWADE_CLOCKSHIM_LOG");
    if (path == NULL || path[0] == '\0') return 0;
    char line[64];
    int length = snprintf(line, sizeof line, "%lld %ld\n", seconds, nanoseconds);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t written = write(fd, line, (size_t)length);
    close(fd);
    return written == length ? 0 : -1;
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
