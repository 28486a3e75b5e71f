/*
 * Packs time samples into the two forms a time daemon accepts and hands them over, through shared
 * memory or a datagram socket. The open functions return a writer that owns its segment or socket
 * until destroyed, or null with a reason. A send encodes its sample afresh: writeShmSample stores
 * straight into the segment, while sockDatagram builds a byte buffer, and both split nanosecond
 * counts with splitNs. The writers take no lock, so sends through one of them must not overlap.
 */
#include "output/refclock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "platform/refclockio.h"

// An ABI that aligns int64_t to 4 bytes would put receiveTimeStampSec at 20 instead of 24, and the
// daemon would read the wrong fields; these checks stop such a build.
static_assert(sizeof(ShmTime) == 96, "chrony and ntpd read a 96-byte segment");
static_assert(offsetof(ShmTime, receiveTimeStampSec) == 24, "SHM layout");
static_assert(offsetof(ShmTime, leap) == 36, "SHM layout");
static_assert(offsetof(ShmTime, valid) == 48, "SHM layout");
static_assert(offsetof(ShmTime, receiveTimeStampNSec) == 56, "SHM layout");

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int32_t kShmMode = 1;

// Seconds and nanoseconds with the nanoseconds in 0..999999999, also before 1970.
void splitNs(int64_t ns, int64_t& seconds, int32_t& nanos) {
    seconds = ns / kNsPerSecond;
    int64_t rest = ns % kNsPerSecond;
    // Division truncates toward zero, so -1 ns first gives 0 s and -1 ns; borrowing a second makes
    // it -1 s and 999999999 ns.
    if (rest < 0) {
        rest += kNsPerSecond;
        --seconds;
    }
    nanos = static_cast<int32_t>(rest);
}

void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// The caller names T to fix the field's width and must keep at + sizeof(T) within the buffer;
// memcpy lets a field sit at any offset.
template <typename T>
void put(std::vector<unsigned char>& out, size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

class ShmRefclock : public RefclockWriter {
public:
    ShmRefclock(int32_t unit, void* memory) : m_unit(unit), m_memory(memory) {}
    ~ShmRefclock() override { platform::detachSharedMemory(m_memory); }
    ShmRefclock(const ShmRefclock&) = delete;
    ShmRefclock& operator=(const ShmRefclock&) = delete;

    bool send(const RefclockSample& sample, std::string&) override {
        writeShmSample(*static_cast<volatile ShmTime*>(m_memory), sample);
        return true;
    }
    std::string name() const override { return "SHM " + std::to_string(m_unit); }

private:
    int32_t m_unit;
    void* m_memory;
};

class SockRefclock : public RefclockWriter {
public:
    SockRefclock(std::string path, int socket) : m_path(std::move(path)), m_socket(socket) {}
    ~SockRefclock() override { platform::closeDatagramSocket(m_socket); }
    SockRefclock(const SockRefclock&) = delete;
    SockRefclock& operator=(const SockRefclock&) = delete;

    bool send(const RefclockSample& sample, std::string& reason) override {
        const std::vector<unsigned char> datagram = sockDatagram(sample);
        return platform::sendDatagram(m_socket, m_path, datagram.data(), datagram.size(), reason);
    }
    std::string name() const override { return "SOCK " + m_path; }

private:
    std::string m_path;
    int m_socket;
};

}  // namespace

int32_t precisionLog2Of(double errorSeconds) {
    // NaN has to go first: it fails the comparison below and would reach the integer cast. An
    // error of 0.0002 s has a log2 of -12.3, rounded up to -12, which claims about 0.00024 s.
    if (std::isnan(errorSeconds)) return kCoarsestPrecisionLog2;
    if (errorSeconds <= 0.0) return kFinestPrecisionLog2;
    const double log2 = std::ceil(std::log2(errorSeconds));
    return static_cast<int32_t>(std::clamp(log2, static_cast<double>(kFinestPrecisionLog2),
                                           static_cast<double>(kCoarsestPrecisionLog2)));
}

void writeShmSample(volatile ShmTime& segment, const RefclockSample& sample) {
    int64_t trueSec = 0, receiveSec = 0;
    int32_t trueNs = 0, receiveNs = 0;
    splitNs(sample.trueNs, trueSec, trueNs);
    splitNs(sample.receiveNs, receiveSec, receiveNs);

    // The count moves by two per sample, say 6 to 7 to 8, so a reader that compares it before and
    // after copying notices a write in between. Fields stored outside the two fences would lose
    // that protection.
    segment.valid = 0;
    segment.count = segment.count + 1;
    fence();
    segment.mode = kShmMode;
    segment.clockTimeStampSec = trueSec;
    segment.clockTimeStampUSec = trueNs / 1000;
    segment.clockTimeStampNSec = static_cast<uint32_t>(trueNs);
    segment.receiveTimeStampSec = receiveSec;
    segment.receiveTimeStampUSec = receiveNs / 1000;
    segment.receiveTimeStampNSec = static_cast<uint32_t>(receiveNs);
    segment.leap = static_cast<int32_t>(sample.leap);
    segment.precision = sample.precisionLog2;
    segment.nsamples = 0;
    fence();
    segment.count = segment.count + 1;
    segment.valid = 1;
}

std::vector<unsigned char> sockDatagram(const RefclockSample& sample) {
    int64_t receiveSec = 0;
    int32_t receiveNs = 0;
    splitNs(sample.receiveNs, receiveSec, receiveNs);
    std::vector<unsigned char> out(kSockDatagramSize, 0);
    put<int64_t>(out, 0, receiveSec);  // struct timeval on LP64
    put<int64_t>(out, 8, receiveNs / 1000);
    // The offset comes from the full nanoseconds, not the microsecond stamp:
    // chrony adds it to the stamp it reads, so the sub-microsecond part of
    // the receive time is carried in the offset.
    const int64_t stampNs = receiveSec * kNsPerSecond + (receiveNs / 1000) * 1000;
    // Subtracted as integers first, because a double cannot hold present-day nanoseconds since
    // 1970 exactly. If true and receive time both end in .123456789, the stamp holds 123456 µs and
    // the offset is 789 ns.
    put<double>(out, 16, static_cast<double>(sample.trueNs - stampNs) / 1e9);
    put<int32_t>(out, 24, 0);  // not a bare pulse: the sample carries its time
    put<int32_t>(out, 28, static_cast<int32_t>(sample.leap));
    put<int32_t>(out, 36, kSockMagic);
    return out;
}

std::unique_ptr<RefclockWriter> openShmRefclock(int32_t unit, std::string& reason) {
    if (unit < 0 || unit > 255) {
        reason = "SHM unit " + std::to_string(unit) + " out of range 0..255";
        return nullptr;
    }
    void* memory = nullptr;
    if (!platform::attachSharedMemory(kShmKeyBase + unit, sizeof(ShmTime), memory, reason)) {
        return nullptr;
    }
    return std::make_unique<ShmRefclock>(unit, memory);
}

std::unique_ptr<RefclockWriter> openSockRefclock(const std::string& path, std::string& reason) {
    // The path is not tried here, so a daemon socket that does not exist shows up at send, not at
    // opening.
    const int socket = platform::openDatagramSocket(reason);
    if (socket < 0) return nullptr;
    return std::make_unique<SockRefclock>(path, socket);
}
