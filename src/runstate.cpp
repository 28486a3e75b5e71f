#include "runstate.h"

namespace run {

// Construction order matters only in that g_frameMutex precedes g_tickMutex;
// both live until process exit.
std::atomic<bool> g_running{true};
WwvDecoder* g_decoder = nullptr;
std::mutex g_decoderMutex;
std::mutex g_frameMutex;
WwvTime g_latestFrame;
bool g_frameUpdated = false;
char g_bitRow[61] = {};
int64_t g_bitPos = 0;
float g_smoothSig = 0.0f;
std::mutex g_tickMutex;
TickSnap g_tickSnap;

}  // namespace run
