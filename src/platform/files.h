// What the settings store needs from the C runtime: the environment and one
// directory level. Kept here so that the store itself has no platform #ifdefs.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of an environment variable; empty optional when it is not set (a
// variable set to "" yields an empty string, not an empty optional).
std::optional<std::string> environmentVariable(const char* name);

// Creates one directory (no parents), mode 0755 where modes exist. False when
// it could not be created, which includes the directory existing already.
bool makeDirectory(const std::string& path);

}  // namespace platform
