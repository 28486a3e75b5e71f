/*
 * Wraps System V shared memory and Unix datagram sockets in plain functions that report failure by
 * return value and a reason string. The two channels share no state: the caller keeps the attached
 * pointer or the descriptor and hands it back to be released. On Windows the same functions are
 * stubs, and the ones that can fail do so with one fixed reason.
 */
#include "platform/refclockio.h"

#ifndef _WIN32
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace platform {

#ifdef _WIN32

namespace {
const char* const kNotHere = "not available on this platform";
}

bool attachSharedMemory(long, size_t, void*& memory, std::string& reason) {
    memory = nullptr;
    reason = kNotHere;
    return false;
}

void detachSharedMemory(void*) {}

int openDatagramSocket(std::string& reason) {
    reason = kNotHere;
    return -1;
}

bool sendDatagram(int, const std::string&, const void*, size_t, std::string& reason) {
    reason = kNotHere;
    return false;
}

void closeDatagramSocket(int) {}

#else

bool attachSharedMemory(long key, size_t size, void*& memory, std::string& reason) {
    memory = nullptr;
    // The size and mode shape a new segment only; an existing one smaller than `size` makes shmget
    // fail.
    const int id = shmget(static_cast<key_t>(key), size, IPC_CREAT | 0600);
    if (id < 0) {
        reason = std::string("shmget: ") + std::strerror(errno);
        return false;
    }
    void* attached = shmat(id, nullptr, 0);
    // shmat signals failure with the address -1, so a null check would miss it.
    if (attached == reinterpret_cast<void*>(-1)) {
        reason = std::string("shmat: ") + std::strerror(errno);
        return false;
    }
    memory = attached;
    return true;
}

void detachSharedMemory(void* memory) {
    // Drops this process's mapping only; the segment itself stays for other processes.
    if (memory != nullptr) shmdt(memory);
}

int openDatagramSocket(std::string& reason) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) reason = std::string("socket: ") + std::strerror(errno);
    return fd;
}

bool sendDatagram(int socket, const std::string& path, const void* data, size_t size,
                  std::string& reason) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps room for the terminating NUL: a 108-byte sun_path takes 107 characters at most.
    if (path.size() >= sizeof address.sun_path) {
        reason = "socket path too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const ssize_t sent = sendto(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent == static_cast<ssize_t>(size)) return true;
    reason = sent < 0 ? std::string("sendto ") + path + ": " + std::strerror(errno)
                      : std::string("short datagram");
    return false;
}

void closeDatagramSocket(int socket) {
    if (socket >= 0) close(socket);
}

#endif

}  // namespace platform
