// The receiver's computer control: tuning it to the WWV carrier before
// listening, through Hamlib over a serial port or through a rigctld daemon.
//
// This build carries no radio backend. Every connection attempt reports
// "Hamlib not available in this build" through m_onError and fails, tuning
// fails silently and no radio models are listed; the user tunes by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A direct serial connection, field for field like the rig* settings. The
// parity, handshake, DTR and RTS codes belong to the backend and pass through.
struct RigConfig {
    int32_t model = 1;
    std::string port = "/dev/ttyUSB0";
    int32_t baud = 9600;
    int32_t dataBits = 8;
    int32_t stopBits = 1;
    int32_t parity = 0;
    int32_t handshake = 0;
    int32_t dtrState = 0;
    int32_t rtsState = 0;
};

class RigControl {
public:
    RigControl() = default;
    ~RigControl();
    // One object stands for one radio connection.
    RigControl(const RigControl&) = delete;
    RigControl& operator=(const RigControl&) = delete;

    static std::vector<std::string> availableRigs();

    // False on failure, with the reason delivered to m_onError before return.
    bool connect(const RigConfig& config);
    bool connectRigctld(const std::string& host, int port);
    void disconnect();

    // Nothing is reported; callers may ignore the result.
    bool setFreqHz(int64_t hz);
    bool setMode(const std::string& mode);

    // Receives every error message; an empty slot drops them.
    std::function<void(const std::string&)> m_onError;

private:
    void emitError(const std::string& message);

    bool m_connected = false;
};
