// The one test seam into the decoder: its stages, read-only, and the symbol
// side driven directly, so that frames can be sent as exact patterns.
#pragma once

#include <cstdint>

#include "decoder/wwvdecoder.h"

class DecoderSeam {
public:
    static const TickTracker& tracker(const WwvDecoder& d) { return d.tracker(); }
    static const SecondClassifier& classifier(const WwvDecoder& d) { return d.m_classifier; }
    static const SymbolHistory& history(const WwvDecoder& d) { return d.m_history; }
    static const Confidence& confidence(const WwvDecoder& d) { return d.m_confidence; }
    static const MinuteDecision& minutes(const WwvDecoder& d) { return d.m_minutes; }

    // A second as the classifier would close it: recorded, reported, searched.
    static void closeSecond(WwvDecoder& d, int symbol, int64_t secondStart) {
        d.closeSecond(static_cast<frames::Symbol>(symbol), secondStart);
    }
    // Appends without searching.
    static void appendSymbol(WwvDecoder& d, int symbol, int64_t secondStart) {
        d.m_history.append(static_cast<frames::Symbol>(symbol), secondStart);
    }
    // What the panels read, set directly for their byte-exact tests.
    static void setSymbolCount(WwvDecoder& d, int64_t count) { d.m_history.m_count = count; }
    static void setDigit(WwvDecoder& d, int i, int value, int stableCount) {
        d.m_confidence.m_digits[i].value = value;
        d.m_confidence.m_digits[i].stableCount = stableCount;
    }
    // One frame search over the history, as after a new symbol.
    static bool search(WwvDecoder& d) { return d.searchFrame(); }
};
