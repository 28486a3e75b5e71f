// tirnwade: sets the computer's clock from the shortwave time station WWV.
#include <cstdio>

#include "modes/filemodes.h"
#include "modes/livemode.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/startup.h"
#include "output/status_sinks.h"

namespace {

int dispatch(const Options& options, const Settings& settings) {
    const Console console = consoleOfStdout();
    // A file path decides first. With --file and --realtime the paced file mode runs, with --file
    // alone the fast one, and without --file the realtime flag is not looked at here.
    if (!options.filePath.empty()) {
        return options.realtime ? runRealtimeFileMode(options, settings, console)
                                : runFastFileMode(options, console);
    }
    return runLiveMode(options, settings, console);
}

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = parseCommandLine(argc, argv, stdout, stderr);
    // Ending early is not always a failure: --help and --version arrive here with code 0.
    if (parsed.exitNow) return parsed.exitCode;
    const StartupResult started = runStartup(parsed.options);
    if (started.exitNow) return started.exitCode;
    return dispatch(parsed.options, started.settings);
}
