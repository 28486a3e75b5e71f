// One run of a mode: the state its threads share, owned by the mode that
// runs (live full-decode or tick-sync, or a file mode) and handed to what
// needs it.
//
// Threads: in the live modes the audio thread only copies each buffer into a
// lock-free ring; the decoder's own thread takes them from there and runs the
// decoder (and every decoder callback) while the main thread polls. The
// decoder and the symbol row are read from the main thread only under the
// decoder lock, which the decoder's thread also holds around each
// pushSamples. The main thread holds it only for a copy, so the decoder's
// thread never waits long. Callbacks inside pushSamples may take the tick
// lock (order: the decoder lock, then the tick lock); the main thread never
// holds the tick lock while it takes the decoder lock, so there is no cycle.
// In the file modes everything runs on the main thread and the locks are
// uncontended.
#pragma once

#include <atomic>
#include <mutex>

#include "output/decided_time.h"
#include "output/status.h"
#include "modes/ticksync.h"
#include "decoder/wwvdecoder.h"

class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Until the mode stops the run or Ctrl+C ends it.
    bool running() const;
    void stop() { m_stopped.store(true); }

    // The decoder is the mode's; the session only points at it while it
    // lives (see PublishedDecoder).
    void publish(WwvDecoder* decoder);
    std::mutex& decoderMutex() const { return m_decoderMutex; }
    // The caller holds decoderMutex(); null outside a published decoder's life.
    WwvDecoder* decoder() const { return m_decoder; }

    // The decoder's symbol callback, inside pushSamples.
    void recordSymbol(int value) { m_symbols.record(value); }

    // A copy taken under the decoder lock, the time decided across minutes
    // decided again first when it is due.
    DecoderStatus decoderStatus() const;
    // The caller holds decoderMutex(), as for decoder().
    const DecidedTime& decided() const { return m_decided; }

    TickSnap ticks() const;
    template <typename Change>
    void changeTicks(Change change) {
        std::lock_guard<std::mutex> guard(m_tickMutex);
        change(m_ticks);
    }

private:
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_decoderMutex;
    WwvDecoder* m_decoder = nullptr;
    mutable DecidedTime m_decided;  // the decoder's, under its lock
    SymbolRow m_symbols;
    mutable std::mutex m_tickMutex;
    TickSnap m_ticks;
};

// Publishes a decoder in the session for its own lifetime.
class PublishedDecoder {
public:
    PublishedDecoder(Session& session, WwvDecoder& decoder) : m_session(session) {
        m_session.publish(&decoder);
    }
    ~PublishedDecoder() { m_session.publish(nullptr); }
    PublishedDecoder(const PublishedDecoder&) = delete;
    PublishedDecoder& operator=(const PublishedDecoder&) = delete;

private:
    Session& m_session;
};
