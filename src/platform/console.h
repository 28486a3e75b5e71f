// The console as the program uses it: ANSI escapes for the panels, the
// interrupt key, and a plain sleep.
#pragma once

namespace platform {

// Standard output is a terminal (not a file or a pipe).
bool stdoutIsTerminal();

// Makes a terminal on standard output interpret ANSI escape sequences.
// POSIX terminals already do; on Windows the console has to be asked.
// Does nothing when standard output is redirected.
void prepareConsoleForEscapes();

// Calls `handler` on Ctrl+C. The handler interrupts a blocking read rather
// than restarting it, so that a loop waiting for input sees the request.
void onInterrupt(void (*handler)(int));

void sleepMilliseconds(int ms);

}  // namespace platform
