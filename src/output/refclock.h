// Reference-clock output: one sample a second handed to chronyd or ntpd,
// which then discipline the clock themselves.
//
// A sample pairs the true UTC of a second's on-time mark with the system
// clock's reading at the same instant. Two drivers carry it:
//
//   SHM   ntpd's shared-memory driver, segment key 0x4e545030 + unit, mode 1.
//         96 bytes on LP64:
//           0 mode   4 count   8 clockSec  16 clockUSec  24 receiveSec
//          32 receiveUSec  36 leap  40 precision  44 nsamples  48 valid
//          52 clockNSec  56 receiveNSec  60 dummy[8]
//         Written as valid = 0, count++, fields, count++, valid = 1, with
//         barriers between, so that a reader never takes a half-written one.
//         precision is log2 seconds: the sample's own, which ntpd reads;
//         chrony takes a refclock's precision from its configuration.
//   SOCK  chrony's SOCK refclock, one 40-byte datagram to its socket:
//           0 struct timeval (receive time)  16 double offset (true - receive)
//          24 pulse  28 leap  32 pad  36 magic 0x534f434b
//         It has no precision: chrony's refclock line sets one.
//
// Leap field: 0 none, 1 insert at the end of this month, 2 delete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class LeapWarning : int32_t { None = 0, Insert = 1, Delete = 2 };

// A sample's precision, log2 seconds, lies between a nanosecond (the finest
// its stamps carry) and a millisecond (the farthest the trust rule lets a
// tick lie from its second). A locked fit's ticks scatter by less than a
// quarter of the carrier's period, so a measured error never reaches the
// millisecond.
constexpr int32_t kFinestPrecisionLog2 = -30;
constexpr int32_t kCoarsestPrecisionLog2 = -10;
// An error in seconds as a precision, rounded up so as never to claim more
// than was measured; the coarsest for an error not known (NaN).
int32_t precisionLog2Of(double errorSeconds);

struct RefclockSample {
    int64_t trueNs = 0;     // UTC of the on-time mark, ns since 1970
    int64_t receiveNs = 0;  // system clock at that instant, ns since 1970
    LeapWarning leap = LeapWarning::None;
    int32_t precisionLog2 = kCoarsestPrecisionLog2;
};

// The shared-memory record exactly as chrony and ntpd read it.
struct ShmTime {
    int32_t mode;
    int32_t count;
    int64_t clockTimeStampSec;
    int32_t clockTimeStampUSec;
    int64_t receiveTimeStampSec;
    int32_t receiveTimeStampUSec;
    int32_t leap;
    int32_t precision;
    int32_t nsamples;
    int32_t valid;
    uint32_t clockTimeStampNSec;
    uint32_t receiveTimeStampNSec;
    int32_t dummy[8];
};

constexpr long kShmKeyBase = 0x4e545030;
constexpr int32_t kSockMagic = 0x534f434b;
constexpr size_t kSockDatagramSize = 40;

// Writes one sample into a segment by the mode-1 protocol.
void writeShmSample(volatile ShmTime& segment, const RefclockSample& sample);

// The SOCK datagram for one sample, in the machine's byte order.
std::vector<unsigned char> sockDatagram(const RefclockSample& sample);

class RefclockWriter {
public:
    virtual ~RefclockWriter() = default;
    // False, with the reason, when the daemon could not be handed the sample.
    virtual bool send(const RefclockSample& sample, std::string& reason) = 0;
    // How the panel names it: "SHM 2", "SOCK /run/chrony.wwv.sock".
    virtual std::string name() const = 0;
};

// Null, with the reason, when the segment or socket cannot be had.
std::unique_ptr<RefclockWriter> openShmRefclock(int32_t unit, std::string& reason);
std::unique_ptr<RefclockWriter> openSockRefclock(const std::string& path, std::string& reason);
