/*
 * Fills a DecoderStatus in layers. The two-argument read copies the frames' view; the
 * three-argument one adds the decision across minutes, which becomes the time when the frames have
 * none and it is trusted. withTimeNeeded then applies one output's own confidence threshold. Both
 * replacements go through takeDecision, whose decided flag stops the second from repeating the
 * first.
 */
#include "output/status.h"

#include <cstring>

#include "decoder/confidence.h"
#include "output/decided_time.h"

SymbolRow::SymbolRow() {
    std::memset(symbols, ' ', kLength);
    symbols[kLength] = '\0';
}

void SymbolRow::record(int value) {
    // The range check guards the index into the literal: 2 gives "|", while -1 or 3 gives "?".
    const char symbol = (value >= 0 && value <= 2) ? "01|"[value] : '?';
    if (received < kLength) {
        symbols[received] = symbol;
    } else {
        // Once 60 symbols are in, the oldest drops out. The ranges overlap, hence memmove; the
        // terminator at index 60 is not touched.
        std::memmove(symbols, symbols + 1, kLength - 1);
        symbols[kLength - 1] = symbol;
    }
    ++received;
}

DecoderStatus readDecoderStatus(const WwvDecoder* decoder, const SymbolRow& symbols) {
    DecoderStatus status;
    status.symbols = symbols;
    if (decoder == nullptr) return status;
    status.utc = decoder->currentUtc();
    status.quality = decoder->signalQuality();
    status.frame = decoder->lastFrame();
    status.symbolCount = static_cast<int>(decoder->symbolCount());
    for (int i = 0; i < DecoderStatus::kDigitCount; ++i) {
        status.digits[i] = digitChar(decoder->digits()[i]);
    }
    status.stableDigits = decoder->digitFieldsConverged();
    status.cardPpm = decoder->rateErrorPpm();
    status.fitErrorSeconds = decoder->tickFitErrorSeconds();
    status.station = decoder->station().name;
    status.tickSnrDb = decoder->tickSnrDb();
    return status;
}

namespace {

void takeDecision(DecoderStatus& status) {
    status.utc = status.across.utc;
    status.frame = status.across.frame;
    status.decided = true;
}

}  // namespace

DecoderStatus readDecoderStatus(const WwvDecoder* decoder, const SymbolRow& symbols,
                                const DecidedTime& decided) {
    DecoderStatus status = readDecoderStatus(decoder, symbols);
    const TimeDecision& d = decided.decision();
    if (decoder == nullptr || !d.found) return status;
    DecoderStatus::AcrossMinutes& across = status.across;
    across.found = true;
    across.minutesHeard = d.minutesHeard;
    across.minutesWhole = d.minutesWhole;
    across.margin = d.margin;
    across.frame = decided.frame(*decoder);
    const auto point = decided.utcPoint(*decoder).time_since_epoch();
    across.utc = std::chrono::duration_cast<std::chrono::seconds>(point).count();
    // An untrusted decision still fills across, so a display can show its margin, but leaves utc
    // at 0.
    if (status.utc == 0 && decided.trusted()) takeDecision(status);
    return status;
}

DecoderStatus withTimeNeeded(DecoderStatus status, int minConfidence) {
    const int decidedConfidence = status.across.found ? status.across.frame.confidence : 0;
    // With minConfidence 3, frames at 2 give way to a decision at 3 or more, provided it also
    // reaches kTrustedConfidence; a low minConfidence does not let a weaker decision in.
    const bool framesShort = status.utc == 0 || status.frame.confidence < minConfidence;
    if (!status.decided && framesShort && decidedConfidence >= minConfidence &&
        decidedConfidence >= DecidedTime::kTrustedConfidence) {
        takeDecision(status);
    }
    return status;
}
