// One minute of generated real-broadcast audio through the decoder, once: a
// steady figure for callgrind, which counts instructions, not time.
//
//   valgrind --tool=callgrind --toggle-collect='decodeAll*' build/bench/decode_minute [seconds]
//
// The generation is left out of the count; only decodeAll is collected.
#include <cstdio>
#include <cstdlib>

#include "decode_all.h"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::vector<float> audio = realBroadcastAudio(seconds);
    std::printf("%.0f s of audio, %d frames\n", seconds, decodeAll(audio));
    return 0;
}
