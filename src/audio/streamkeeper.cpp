/*
 * Each poll takes one path, chosen by m_open: ask whether the stream is healthy, or wait for
 * m_nextAttempt and try to reopen. A failure closes the stream and resets count and delay, so the
 * first attempt comes in a later poll.
 */
#include "audio/streamkeeper.h"

#include <algorithm>

constexpr std::chrono::seconds StreamKeeper::kFirstDelay;
constexpr std::chrono::seconds StreamKeeper::kLongestDelay;

namespace {

std::string secondsText(std::chrono::seconds delay) {
    return std::to_string(delay.count()) + " s";
}

}  // namespace

void StreamKeeper::poll(Clock::time_point now) {
    if (!m_open) {
        if (now >= m_nextAttempt) attemptReopen(now);
        return;
    }
    std::string why;
    if (m_streamHealthy(why)) return;
    m_closeStream();
    m_open = false;
    m_attempt = 0;
    m_delay = kFirstDelay;
    m_nextAttempt = now + m_delay;
    m_report("Audio: input lost (" + why + "); reopening in " + secondsText(m_delay));
}

void StreamKeeper::attemptReopen(Clock::time_point now) {
    ++m_attempt;
    std::string error;
    if (m_reopenStream(error)) {
        m_open = true;
        m_report("Audio: input reopened (attempt " + std::to_string(m_attempt) + ")");
        return;
    }
    // Failed attempts wait 2, 4, 8 and 16 s, then 32 is cut to 30.
    m_delay = std::min(m_delay * 2, std::chrono::seconds(kLongestDelay));
    m_nextAttempt = now + m_delay;
    m_report("Audio: reopening failed (attempt " + std::to_string(m_attempt) + ": " + error +
             "); next attempt in " + secondsText(m_delay));
}
