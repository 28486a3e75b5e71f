// Radio control through Hamlib: a radio on a serial line (any model Hamlib
// knows, by number) or a rigctld daemon (Hamlib's network model 2, reached as
// "host:port"). Hamlib keeps its own diagnostics to itself; what goes wrong
// reaches the user once, through m_onError, with Hamlib's reason.
#include <hamlib/rig.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcpprobe.h"
#include "radio/rigcontrol.h"

namespace {

// Hamlib would wait for a rigctld that never answers without limit (connect)
// or 10 s per read; listening must not wait that long for a radio.
constexpr int kRigctldConnectMs = 2000;
constexpr int kRigctldReplyMs = 1500;
constexpr int kRigctldOpenAttempts = 3;

void quietHamlib() { rig_set_debug(RIG_DEBUG_NONE); }

// Hamlib's texts end with a newline.
std::string hamlibReason(int code) {
    std::string text = rigerror2(code);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

int setConf(RIG* rig, const char* name, const std::string& value) {
    return rig_set_conf(rig, rig_token_lookup(rig, name), value.c_str());
}

// The serial settings by Hamlib's own names; the codes stand for the
// entries of Hamlib's lists in order (parity 0 None .. 4 Space, and so on).
// A radio on another kind of port (the dummy, a network radio) has no use
// for them, and Hamlib would refuse a speed outside the model's range.
std::string serialSettings(RIG* rig, const RigConfig& config) {
    if (rig->caps->port_type != RIG_PORT_SERIAL) return "";
    static const std::vector<std::string> kParity = {"None", "Odd", "Even", "Mark", "Space"};
    static const std::vector<std::string> kHandshake = {"None", "XONXOFF", "Hardware"};
    static const std::vector<std::string> kLine = {"Unset", "ON", "OFF"};
    const auto name = [](const std::vector<std::string>& names, int32_t code) {
        // A code beyond the list goes as it is, for Hamlib to refuse.
        return code >= 0 && code < static_cast<int32_t>(names.size()) ? names[code]
                                                                      : std::to_string(code);
    };
    const std::pair<const char*, std::string> settings[] = {
        {"serial_speed", std::to_string(config.baud)},
        {"data_bits", std::to_string(config.dataBits)},
        {"stop_bits", std::to_string(config.stopBits)},
        {"serial_parity", name(kParity, config.parity)},
        {"serial_handshake", name(kHandshake, config.handshake)},
        {"dtr_state", name(kLine, config.dtrState)},
        {"rts_state", name(kLine, config.rtsState)},
    };
    for (const auto& [key, value] : settings) {
        const int result = setConf(rig, key, value);
        if (result != RIG_OK) return std::string(key) + " " + value + ": " + hamlibReason(result);
    }
    return "";
}

// An IPv6 literal needs brackets to be told from its port.
std::string rigctldAddress(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Hamlib's network model, opened on "host:port". rigctld (seen with Hamlib
// 4.5 on a busy machine) now and then closes a new connection at once, which
// Hamlib reports as an IO error on its first read: that earns another try. A
// rigctld that does not answer in time gets none.
RIG* openRigctld(const std::string& address, std::string& reason) {
    for (int attempt = 0; attempt < kRigctldOpenAttempts; ++attempt) {
        RIG* rig = rig_init(RIG_MODEL_NETRIGCTL);
        if (rig == nullptr) {
            reason = "Hamlib has no network model";
            return nullptr;
        }
        setConf(rig, "rig_pathname", address);
        setConf(rig, "timeout", std::to_string(kRigctldReplyMs));
        setConf(rig, "retry", "0");
        const int opened = rig_open(rig);
        if (opened == RIG_OK) return rig;
        rig_cleanup(rig);
        reason = hamlibReason(opened);
        if (opened != -RIG_EIO) break;
    }
    return nullptr;
}

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

int collectModel(const rig_caps* caps, rig_ptr_t data) {
    auto* models = static_cast<std::vector<std::pair<rig_model_t, std::string>>*>(data);
    models->emplace_back(caps->rig_model,
                         std::string(caps->mfg_name) + " " + std::string(caps->model_name));
    return 1;  // go on
}

}  // namespace

RigControl::~RigControl() { disconnect(); }

std::vector<std::string> RigControl::availableRigs() {
    quietHamlib();
    rig_load_all_backends();
    std::vector<std::pair<rig_model_t, std::string>> models;
    rig_list_foreach(collectModel, &models);
    std::sort(models.begin(), models.end());
    std::vector<std::string> lines;
    for (const auto& [number, name] : models) {
        char text[16];
        std::snprintf(text, sizeof text, "%5u  ", static_cast<unsigned>(number));
        lines.push_back(text + name);
    }
    return lines;
}

bool RigControl::connect(const RigConfig& config) {
    disconnect();
    quietHamlib();
    const std::string where = "model " + std::to_string(config.model) + " on " + config.port;
    RIG* rig = rig_init(static_cast<rig_model_t>(config.model));
    if (rig == nullptr) {
        emitError("unknown radio model " + std::to_string(config.model) +
                  " (tirnwade --list-rigs lists them)");
        return false;
    }
    setConf(rig, "rig_pathname", config.port);
    const std::string refused = serialSettings(rig, config);
    if (!refused.empty()) {
        rig_cleanup(rig);
        emitError(where + ": " + refused);
        return false;
    }
    const int opened = rig_open(rig);
    if (opened != RIG_OK) {
        rig_cleanup(rig);
        emitError(where + ": " + hamlibReason(opened));
        return false;
    }
    m_rig = rig;
    m_connected = true;
    rig_set_cache_timeout_ms(rig, HAMLIB_CACHE_ALL, 0);
    return true;
}

bool RigControl::connectRigctld(const std::string& host, int port) {
    disconnect();
    quietHamlib();
    const std::string where = "rigctld at " + host + ":" + std::to_string(port);
    if (host.empty() || port <= 0 || port > 65535) {
        emitError(where + ": no such address");
        return false;
    }
    std::string unreachable;
    if (!platform::tcpAccepts(host, port, kRigctldConnectMs, unreachable)) {
        emitError(where + ": " + unreachable);
        return false;
    }
    std::string reason;
    RIG* rig = openRigctld(rigctldAddress(host, port), reason);
    if (rig == nullptr) {
        emitError(where + ": " + reason);
        return false;
    }
    m_rig = rig;
    m_connected = true;
    m_rigctldAddress = rigctldAddress(host, port);
    // Otherwise Hamlib answers from what it last wrote, and may skip writing
    // a frequency it believes the radio already has.
    rig_set_cache_timeout_ms(rig, HAMLIB_CACHE_ALL, 0);
    return true;
}

// rigctld closes an open connection now and then as well, which the next
// command meets as an IO error: one new connection, and the command again.
bool RigControl::reopenRigctld() {
    if (m_rigctldAddress.empty()) return false;
    std::string reason;
    RIG* rig = openRigctld(m_rigctldAddress, reason);
    if (rig == nullptr) return false;
    rig_close(m_rig);
    rig_cleanup(m_rig);
    m_rig = rig;
    rig_set_cache_timeout_ms(rig, HAMLIB_CACHE_ALL, 0);
    return true;
}

void RigControl::disconnect() {
    if (m_rig != nullptr) {
        rig_close(m_rig);
        rig_cleanup(m_rig);
        m_rig = nullptr;
    }
    m_connected = false;
    m_rigctldAddress.clear();
}

bool RigControl::setFreqHz(int64_t hz) {
    if (!m_connected) {
        emitError("no radio connected");
        return false;
    }
    int result = rig_set_freq(m_rig, RIG_VFO_CURR, static_cast<freq_t>(hz));
    if (result == -RIG_EIO && reopenRigctld()) {
        result = rig_set_freq(m_rig, RIG_VFO_CURR, static_cast<freq_t>(hz));
    }
    if (result != RIG_OK) {
        emitError("setting the frequency to " + std::to_string(hz) +
                  " Hz: " + hamlibReason(result));
        return false;
    }
    return true;
}

bool RigControl::setMode(const std::string& mode) {
    if (!m_connected) {
        emitError("no radio connected");
        return false;
    }
    const rmode_t parsed = rig_parse_mode(upperCase(mode).c_str());
    if (parsed == RIG_MODE_NONE) {
        emitError("unknown mode '" + mode + "' (AM, USB, LSB, CW, FM, ...)");
        return false;
    }
    // The radio's usual filter for the mode: one left over from another mode
    // may be far too narrow for AM.
    int result = rig_set_mode(m_rig, RIG_VFO_CURR, parsed, RIG_PASSBAND_NORMAL);
    if (result == -RIG_EIO && reopenRigctld()) {
        result = rig_set_mode(m_rig, RIG_VFO_CURR, parsed, RIG_PASSBAND_NORMAL);
    }
    if (result != RIG_OK) {
        emitError("setting the mode to " + mode + ": " + hamlibReason(result));
        return false;
    }
    return true;
}

void RigControl::emitError(const std::string& message) {
    if (m_onError) m_onError(message);
}
