/*
 * Radio control that never reaches a radio: both connection calls report one fixed reason through
 * emitError and return false.
 */
#include "radio/rigcontrol.h"

namespace {

const char* const kNoBackend = "Hamlib not available in this build";

}  // namespace

RigControl::~RigControl() { disconnect(); }

std::vector<std::string> RigControl::availableRigs() { return {}; }

bool RigControl::connect(const RigConfig&) {
    emitError(kNoBackend);
    return false;
}

bool RigControl::connectRigctld(const std::string&, int) {
    emitError(kNoBackend);
    return false;
}

// No handle is ever opened here, so only the flag needs clearing.
void RigControl::disconnect() { m_connected = false; }

bool RigControl::setFreqHz(int64_t) { return false; }

bool RigControl::setMode(const std::string&) { return false; }

void RigControl::emitError(const std::string& message) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (m_onError) m_onError(message);
}
