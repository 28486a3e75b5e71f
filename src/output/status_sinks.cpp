/*
 * Turns Status snapshots into text on standard output, as a panel or as plain log lines, and
 * relays the same calls to several sinks when a status file is wanted too. The mode inside each
 * snapshot picks tick-sync or full-decode text at every write, so no sink stores it. What lasts
 * between calls is the panel's flag for an intervening message and the log's cadence.
 */
#include "output/status_sinks.h"

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "output/status_file.h"

namespace {

void writeAndFlush(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output to a pipe or file is normally block-buffered, so without the flush a log line could
    // wait there unseen.
    std::fflush(stdout);
}

std::string panelOf(bool first, const Status& status) {
    return status.mode == Status::Mode::TickSync ? formatTickDisplay(first, status)
                                                 : formatDisplay(first, status);
}

std::string logLineOf(const Status& status) {
    return status.mode == Status::Mode::TickSync ? formatTickLogLine(status)
                                                 : formatFullDecodeLogLine(status);
}

}  // namespace

void TerminalPanel::opening(const Status& status) { writeAndFlush(panelOf(true, status)); }

void TerminalPanel::redraw(const Status& status) {
    writeAndFlush(panelOf(m_drawBelow, status));
    // Cleared after one drawing, so several messages in a row still cause a single fresh panel.
    m_drawBelow = false;
}

// A last empty line below the panel; a clock set from the ticks ends the run
// with one more, below the line that says so.
void TerminalPanel::closing(const Status& status) {
    const bool tickSyncSet = status.mode == Status::Mode::TickSync && status.ticks.clockSet;
    writeAndFlush(tickSyncSet ? "\n\n" : "\n");
}

void PlainLog::refreshed(const Status& status, bool changed) {
    // With a line at 0 s and a change at 40 s, the next unprompted line is due at 100 s, not 60 s.
    if (m_cadence.due(status.now) || changed) write(status);
}

void PlainLog::closing(const Status& status) { write(status); }

void PlainLog::write(const Status& status) {
    writeAndFlush(logLineOf(status));
    m_cadence.written(status.now);
}

void StatusSinks::opening(const Status& status) {
    for (auto& sink : m_sinks) sink->opening(status);
}

void StatusSinks::redraw(const Status& status) {
    for (auto& sink : m_sinks) sink->redraw(status);
}

void StatusSinks::refreshed(const Status& status, bool changed) {
    for (auto& sink : m_sinks) sink->refreshed(status, changed);
}

void StatusSinks::messageWritten() {
    for (auto& sink : m_sinks) sink->messageWritten();
}

void StatusSinks::closing(const Status& status) {
    for (auto& sink : m_sinks) sink->closing(status);
}

Console consoleOfStdout() {
    return platform::stdoutIsTerminal() ? Console::Terminal : Console::Plain;
}

std::unique_ptr<StatusSink> consoleSink(Console console) {
    if (console == Console::Terminal) return std::make_unique<TerminalPanel>();
    return std::make_unique<PlainLog>();
}

std::unique_ptr<StatusSink> runSinks(Console console, const std::string& statusFile) {
    // Without a file the console's sink is returned bare, with no StatusSinks around it.
    if (statusFile.empty()) return consoleSink(console);
    auto sinks = std::make_unique<StatusSinks>();
    sinks->add(consoleSink(console));
    sinks->add(std::make_unique<StatusFile>(statusFile));
    return sinks;
}
