// The receiver's computer control: tuning it to the WWV carrier before
// listening, through Hamlib over a serial port or through a rigctld daemon.
//
// Two implementations, chosen when the program is built:
// - rigcontrol_hamlib.cpp, where Hamlib is found: connects, sets mode and
//   frequency, lists Hamlib's models, and reports every failure with Hamlib's
//   reason through m_onError.
// - rigcontrol_stub.cpp, without Hamlib (the Windows build, or
//   -DTIRNWADE_HAMLIB=OFF): every connection attempt reports "Hamlib not
//   available in this build" through m_onError and fails, tuning fails
//   silently and no radio models are listed; the user tunes by hand.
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

    // One line per model, "<number right-aligned in 5>  <maker> <model>",
    // in model-number order; empty without Hamlib.
    static std::vector<std::string> availableRigs();

    // False on failure, with the reason delivered to m_onError before return.
    bool connect(const RigConfig& config);
    bool connectRigctld(const std::string& host, int port);
    void disconnect();

    // Callers may ignore the result. With Hamlib a failure (no connection, a
    // mode Hamlib does not know, a refusal by the radio) is reported through
    // m_onError; without it nothing is reported.
    bool setFreqHz(int64_t hz);
    bool setMode(const std::string& mode);

    // Receives every error message; an empty slot drops them.
    std::function<void(const std::string&)> m_onError;

private:
    void emitError(const std::string& message);
    bool reopenRigctld();

    bool m_connected = false;
    // Hamlib's handle (RIG) while connected; always null without Hamlib.
    struct s_rig* m_rig = nullptr;
    // "host:port" while connected through rigctld, else empty.
    std::string m_rigctldAddress;
};
