/*
 * Tries a TCP connection under a deadline and reports whether it was accepted. The host name is
 * resolved to a list of addresses, which are tried in turn with non-blocking connects until one
 * succeeds or time runs out. One deadline is shared by them all, so a slow address leaves less
 * time for the next. On Windows the answer is a fixed true.
 */
#include "platform/tcpprobe.h"

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#endif

namespace platform {

#ifdef _WIN32

bool tcpAccepts(const std::string&, int, int, std::string&) { return true; }

#else

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at 0 because a negative timeout would make poll wait without limit.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// 0 when the connection was accepted, else the errno that says why not
// (ETIMEDOUT when the deadline passed first).
int connectBefore(const addrinfo& address, Clock::time_point deadline) {
    const int fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd < 0) return errno;
    // Without O_NONBLOCK, connect itself would block past the deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            const int ready = poll(&waiting, 1, msUntil(deadline));
            socklen_t size = sizeof error;
            // POLLOUT also fires when the attempt has failed, so SO_ERROR decides: 0 for
            // connected, otherwise the errno.
            if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                error = ETIMEDOUT;
            }
        }
    }
    close(fd);
    return error;
}

}  // namespace

bool tcpAccepts(const std::string& host, int port, int timeoutMs, std::string& reason) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (lookup != 0) {
        reason = gai_strerror(lookup);
        return false;
    }
    // Stands if the deadline has passed before the first address is tried; otherwise the last
    // attempt's error is reported.
    int error = ETIMEDOUT;
    for (const addrinfo* a = addresses; a != nullptr && msUntil(deadline) > 0; a = a->ai_next) {
        error = connectBefore(*a, deadline);
        if (error == 0) break;
    }
    freeaddrinfo(addresses);
    if (error == ETIMEDOUT) {
        // Rounds up to whole seconds: 1500 ms reads as 2 s.
        reason = "no answer within " + std::to_string((timeoutMs + 999) / 1000) + " s";
    } else if (error != 0) {
        reason = std::strerror(error);
    }
    return error == 0;
}

#endif

}  // namespace platform
