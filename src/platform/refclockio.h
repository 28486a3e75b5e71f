// The two channels a reference clock is handed to a time daemon through:
// ntpd's shared-memory segment (read by chrony and ntpd alike) and a local
// datagram socket (chrony's SOCK refclock). Only the system calls live here;
// what goes into the memory or the datagram is the caller's business.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Attaches the System V shared-memory segment `key` of `size` bytes, making
// it (mode 0600) when nobody has yet. False, with the reason, when the
// segment cannot be had; on Windows always.
bool attachSharedMemory(long key, size_t size, void*& memory, std::string& reason);
void detachSharedMemory(void* memory);

// An unbound local datagram socket; -1 with the reason when none can be made.
int openDatagramSocket(std::string& reason);
// Sends without waiting: a daemon that has stopped reading must not stall
// the caller. False, with the reason, when the datagram was not accepted.
bool sendDatagram(int socket, const std::string& path, const void* data, size_t size,
                  std::string& reason);
void closeDatagramSocket(int socket);

}  // namespace platform
