// tirnwade: sets the computer's clock from the shortwave time station WWV.
#include <cstdio>

#include "options.h"

namespace {

// Modes that are not built yet end clearly instead of pretending to run.
int notAvailable(const char* mode) {
    std::fprintf(stderr, "%s is not available in this build yet\n", mode);
    return 1;
}

int dispatch(const Options& options) {
    if (!options.filePath.empty()) {
        return options.realtime ? notAvailable("Real-time file mode") : notAvailable("Fast file mode");
    }
    return options.fullDecode ? notAvailable("Live full-decode mode") : notAvailable("Live tick-sync mode");
}

}  // namespace

int main(int argc, char** argv) {
    ParseResult parsed = parseCommandLine(argc, argv, stdout, stderr);
    if (parsed.exitNow) return parsed.exitCode;
    if (parsed.options.listDevices || parsed.options.listRigs) return notAvailable("Listing");
    return dispatch(parsed.options);
}
