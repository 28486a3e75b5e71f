// Starting a helper program (espeak-ng) and reading what it writes: the only
// platform-specific part of the generator.
#pragma once

#include <string>
#include <vector>

namespace wwvgen {

// Whether `program` can be started: a path, or a name found on PATH.
bool programExists(const std::string& program);

// Runs argv[0] with its arguments (no shell, standard input empty) and
// collects its standard output; false unless it exits with status 0.
bool runForOutput(const std::vector<std::string>& argv, std::string& out, std::string& error);

}  // namespace wwvgen
