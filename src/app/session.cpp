/*
 * Guards the state that a run's threads share with two mutexes: one for the decoder and what is
 * read from it, one for the tick snapshot.
 */
#include "app/session.h"

#include "modes/callbacks.h"

bool Session::running() const { return !m_stopped.load() && !interruptRequested(); }

void Session::publish(WwvDecoder* decoder) {
    std::lock_guard<std::mutex> guard(m_decoderMutex);
    m_decoder = decoder;
    m_decided.forget();
}

DecoderStatus Session::decoderStatus() const {
    std::lock_guard<std::mutex> guard(m_decoderMutex);
    // The pointer is dereferenced below, so the null case has to return first.
    if (m_decoder == nullptr) return readDecoderStatus(m_decoder, m_symbols);
    m_decided.follow(*m_decoder);
    return readDecoderStatus(m_decoder, m_symbols, m_decided);
}

TickSnap Session::ticks() const {
    std::lock_guard<std::mutex> guard(m_tickMutex);
    return m_ticks;
}
