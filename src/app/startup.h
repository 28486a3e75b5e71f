// What runs between parsing the command line and running a mode.
#pragma once

#include "app/options.h"
#include "app/settings.h"

struct StartupResult {
    bool exitNow = false;  // a listing was printed
    int exitCode = 0;
    Settings settings;  // the run's own, loaded and overridden
};

// Answers --list-devices / --list-rigs, or else loads the settings, applies
// the command-line overrides, saves them, prepares the console and prints
// the banner.
StartupResult runStartup(const Options& options);
