// Keeps the live capture stream alive for months: when the sound card
// disappears or the stream fails, it says so, closes the stream, and opens it
// again after 1 s, 2 s, 4 s ... up to 30 s between attempts, one line for
// each attempt, instead of ending the run.
//
// The stream itself is reached only through the slots, so that the rule can
// be driven with made-up instants; the live mode wires PortAudio into them
// and calls poll() from a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class StreamKeeper {
public:
    using Clock = std::chrono::steady_clock;

    // False, with the reason, once the running stream has failed.
    std::function<bool(std::string& why)> m_streamHealthy;
    // Closes the failed stream and lets the audio library forget its devices.
    std::function<void()> m_closeStream;
    // Opens and starts the stream anew; false with the reason (nothing is
    // left open then).
    std::function<bool(std::string& error)> m_reopenStream;
    // One line of news, without its new-line character.
    std::function<void(const std::string&)> m_report;

    static constexpr std::chrono::seconds kFirstDelay{1};
    static constexpr std::chrono::seconds kLongestDelay{30};

    // Checks the stream, or makes the attempt that is due. Cheap when nothing
    // is wrong: call it a few times a second.
    void poll(Clock::time_point now);

    // True while a stream is open (false between a failure and a reopening).
    bool streamOpen() const { return m_open; }

private:
    void attemptReopen(Clock::time_point now);

    bool m_open = true;
    int m_attempt = 0;
    std::chrono::seconds m_delay{kFirstDelay};
    Clock::time_point m_nextAttempt{};
};
