// Feeds arbitrary bytes to the settings reader. Besides surviving any input,
// whatever the reader accepts must survive a write and a second read
// unchanged: the text the writer produces is the one format the program
// guarantees to read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings first;
    first.loadFromText(std::string(reinterpret_cast<const char*>(data), size));
    const std::string written = first.toText();

    Settings second;
    second.rigPort = "not the value read";
    second.loadFromText(written);
    if (second.toText() != written) std::abort();
    return 0;
}
