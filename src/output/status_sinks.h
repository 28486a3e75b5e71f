// The outputs of a run's status. Each is a sink of the Status snapshot: the
// mode tells every sink the same moments (its first drawing, each refresh,
// a message written between drawings, the end) and each sink decides what
// it writes then.
//
// Standard output carries one of two: the panel redrawn in place when it is
// a terminal, or the plain log line (a pipe, a file, the journal of a
// service). Which one is decided once, by consoleOf.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "output/panels.h"
#include "output/status.h"

class StatusSink {
public:
    virtual ~StatusSink() = default;

    // Before any audio.
    virtual void opening(const Status&) {}
    // The state changed within a refresh (once, or again after the clock was
    // set in it); a panel is redrawn.
    virtual void redraw(const Status&) {}
    // The end of a refresh. `changed`: a time was gained or lost, or the
    // clock was set, since the refresh before.
    virtual void refreshed(const Status&, bool /*changed*/) {}
    // A line was written to the terminal between two drawings; a panel
    // drawn in place would cover it.
    virtual void messageWritten() {}
    // The end of the run.
    virtual void closing(const Status&) {}
};

// The panel of the status's mode, redrawn in place at every redraw.
class TerminalPanel : public StatusSink {
public:
    void opening(const Status& status) override;
    void redraw(const Status& status) override;
    void messageWritten() override { m_drawBelow = true; }
    void closing(const Status& status) override;

private:
    bool m_drawBelow = false;  // the next drawing starts afresh below a message
};

// One plain line a minute, one whenever the state changes, and one at the end.
class PlainLog : public StatusSink {
public:
    void refreshed(const Status& status, bool changed) override;
    void closing(const Status& status) override;

private:
    void write(const Status& status);

    MinuteCadence m_cadence;
};

// Several sinks told the same moments, in the order they were added.
class StatusSinks : public StatusSink {
public:
    void add(std::unique_ptr<StatusSink> sink) { m_sinks.push_back(std::move(sink)); }

    void opening(const Status& status) override;
    void redraw(const Status& status) override;
    void refreshed(const Status& status, bool changed) override;
    void messageWritten() override;
    void closing(const Status& status) override;

private:
    std::vector<std::unique_ptr<StatusSink>> m_sinks;
};

enum class Console { Terminal, Plain };

// Whether standard output is a terminal; asked once, at start.
Console consoleOfStdout();

// The sink that writes to standard output for that console.
std::unique_ptr<StatusSink> consoleSink(Console console);

// Every output of a run: the console's, and the status file when a path is
// set (empty: none).
std::unique_ptr<StatusSink> runSinks(Console console, const std::string& statusFile);
