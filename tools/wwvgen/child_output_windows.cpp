// The Windows build writes recordings without the voice: it starts no helper
// program, so validate refuses the voice there.
#include "child_output.h"

namespace wwvgen {

bool programExists(const std::string&) { return false; }

bool runForOutput(const std::vector<std::string>& argv, std::string&, std::string& error) {
    error = "cannot start " + (argv.empty() ? std::string("a program") : argv[0]) +
            " in the Windows build";
    return false;
}

}  // namespace wwvgen
