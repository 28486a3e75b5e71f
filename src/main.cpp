// tirnwade: sets the computer's clock from the shortwave time station WWV.
#include <cstdio>

#include "filemodes.h"
#include "options.h"
#include "settings.h"
#include "startup.h"

namespace {

// Modes that are not built yet end clearly instead of pretending to run.
int notAvailable(const char* mode) {
    std::fprintf(stderr, "%s is not available in this build yet\n", mode);
    return 1;
}

int dispatch(const Options& options, const Settings& settings) {
    if (!options.filePath.empty()) {
        return options.realtime ? runRealtimeFileMode(options, settings) : runFastFileMode(options);
    }
    return options.fullDecode ? notAvailable("Live full-decode mode")
                              : notAvailable("Live tick-sync mode");
}

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = parseCommandLine(argc, argv, stdout, stderr);
    if (parsed.exitNow) return parsed.exitCode;
    const StartupResult started = runStartup(parsed.options);
    if (started.exitNow) return started.exitCode;
    return dispatch(parsed.options, *started.settings);
}
