// A bounded look at a TCP server before a library that would wait for it
// without limit is let loose on it.
#pragma once

#include <string>

namespace platform {

// True when a TCP connection to host:port is accepted within timeoutMs (the
// connection is closed again at once). Every address the host name resolves
// to is tried, all within the one time limit. False with the reason ("Connection
// refused", "no answer within 2 s", the resolver's message) otherwise. On
// Windows, which has no caller of this, it is always true.
bool tcpAccepts(const std::string& host, int port, int timeoutMs, std::string& reason);

}  // namespace platform
