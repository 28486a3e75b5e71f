#include "output/status.h"

#include <cstring>

#include "decoder/confidence.h"

SymbolRow::SymbolRow() {
    std::memset(symbols, ' ', kLength);
    symbols[kLength] = '\0';
}

void SymbolRow::record(int value) {
    const char symbol = (value >= 0 && value <= 2) ? "01|"[value] : '?';
    if (received < kLength) {
        symbols[received] = symbol;
    } else {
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
