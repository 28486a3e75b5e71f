// The reference-clock output: the bytes chrony and ntpd read back from the
// shared-memory segment and the SOCK datagram, and the rule that decides which
// decoded seconds are good enough to hand over.
#include "output/refclock.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "output/decided_time.h"
#include "output/refclockfeed.h"
#include "wwvgen.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNs = 1'000'000'000;
// 2026-06-30 23:58:00 UTC, day 181.
constexpr int64_t kJune30_2358 = 1782863880;

// A unit of our own, away from the low units a real ntpd or gpsd uses.
int32_t privateUnit() { return 200 + static_cast<int32_t>(getpid() % 50); }

template <typename T>
T field(const unsigned char* bytes, size_t at) {
    T value;
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

TEST(RefclockShm, SegmentReadsBackAtTheOffsetsChronyAndNtpdUse) {
    const int32_t unit = privateUnit();
    std::string reason;
    auto writer = openShmRefclock(unit, reason);
    ASSERT_NE(writer, nullptr) << reason;
    EXPECT_EQ(writer->name(), "SHM " + std::to_string(unit));

    const int id = shmget(static_cast<key_t>(kShmKeyBase + unit), 96, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds info;
    ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, 96u);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
    auto* bytes = static_cast<const unsigned char*>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(bytes, reinterpret_cast<const unsigned char*>(-1));

    struct Case {
        RefclockSample sample;
        int64_t clockSec, receiveSec;
        int32_t clockNs, receiveNs, leap;
    } cases[] = {
        {{1782863881 * kNs, 1782863881 * kNs - 3'456'789, LeapWarning::Insert, -16},
         1782863881,
         1782863880,
         0,
         996'543'211,
         1},
        {{kJune30_2358 * kNs + 123'456'789, kJune30_2358 * kNs + 7, LeapWarning::None},
         kJune30_2358,
         kJune30_2358,
         123'456'789,
         7,
         0},
    };
    int32_t count = field<int32_t>(bytes, 4);
    for (const Case& c : cases) {
        std::string why;
        ASSERT_TRUE(writer->send(c.sample, why)) << why;
        EXPECT_EQ(field<int32_t>(bytes, 0), 1) << "mode";
        count += 2;  // once before the fields, once after
        EXPECT_EQ(field<int32_t>(bytes, 4), count);
        EXPECT_EQ(field<int64_t>(bytes, 8), c.clockSec);
        EXPECT_EQ(field<int32_t>(bytes, 16), c.clockNs / 1000);
        EXPECT_EQ(field<int64_t>(bytes, 24), c.receiveSec);
        EXPECT_EQ(field<int32_t>(bytes, 32), c.receiveNs / 1000);
        EXPECT_EQ(field<int32_t>(bytes, 36), c.leap);
        EXPECT_EQ(field<int32_t>(bytes, 40), c.sample.precisionLog2) << "precision";
        EXPECT_EQ(field<int32_t>(bytes, 48), 1) << "valid";
        // chrony takes the nanoseconds only when they agree with the microseconds.
        EXPECT_EQ(field<uint32_t>(bytes, 52), static_cast<uint32_t>(c.clockNs));
        EXPECT_EQ(field<uint32_t>(bytes, 56), static_cast<uint32_t>(c.receiveNs));
    }
    shmdt(bytes);
    writer.reset();
    shmctl(id, IPC_RMID, nullptr);
}

TEST(RefclockShm, UnitsOutsideTheDriversRangeAreRefused) {
    for (int32_t unit : {-1, 256}) {
        std::string reason;
        EXPECT_EQ(openShmRefclock(unit, reason), nullptr);
        EXPECT_EQ(reason, "SHM unit " + std::to_string(unit) + " out of range 0..255");
    }
}

TEST(RefclockPrecision, TheErrorRoundedUpToAPowerOfTwo) {
    const struct {
        double errorSeconds;
        int32_t log2;
    } cases[] = {
        {8e-6, -16},  // a fair signal's fit: between 2^-17 and 2^-16 s
        {std::ldexp(1.0, -17), -17},
        {std::ldexp(1.0, -17) * 1.0001, -16},
        {2.5e-4, -11},  // the most a locked fit scatters: a quarter of WWV's cycle
        {1.5e-3, -10},  // no locked fit: the trust rule's millisecond
        {1e-12, -30},   // finer than the stamps carry
        {0.0, -30},
        {NAN, -10},  // not measured
    };
    for (const auto& c : cases) {
        EXPECT_EQ(precisionLog2Of(c.errorSeconds), c.log2) << c.errorSeconds;
    }
}

TEST(RefclockSock, DatagramReadsBackAsChronysSockSample) {
    char dir[] = "/tmp/tirnwade-sock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/refclock.sock";
    const int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::string reason;
    auto writer = openSockRefclock(path, reason);
    ASSERT_NE(writer, nullptr) << reason;
    EXPECT_EQ(writer->name(), "SOCK " + path);
    const RefclockSample sample{1782863881 * kNs, 1782863881 * kNs - 3'456'789,
                                LeapWarning::Insert};
    ASSERT_TRUE(writer->send(sample, reason)) << reason;

    unsigned char bytes[64];
    ASSERT_EQ(recv(listener, bytes, sizeof bytes, 0), 40);
    EXPECT_EQ(field<int64_t>(bytes, 0), 1782863880);
    EXPECT_EQ(field<int64_t>(bytes, 8), 996'543);
    // true - stamp, the stamp being the microseconds chrony reads.
    EXPECT_NEAR(field<double>(bytes, 16), 0.003457, 1e-12);
    EXPECT_EQ(field<int32_t>(bytes, 24), 0) << "pulse";
    EXPECT_EQ(field<int32_t>(bytes, 28), 1) << "leap";
    EXPECT_EQ(field<int32_t>(bytes, 32), 0) << "pad: the datagram carries no precision";
    EXPECT_EQ(field<int32_t>(bytes, 36), 0x534f434b) << "magic";

    // No daemon listening: a reason, not a stall.
    close(listener);
    unlink(path.c_str());
    EXPECT_FALSE(writer->send(sample, reason));
    EXPECT_NE(reason.find("sendto " + path + ": "), std::string::npos) << reason;
    rmdir(dir);
}

// ---------------------------------------------------------------- trust rule

WwvTime frameAt(int64_t minuteUtc, int confidence, bool leap = false) {
    // kJune30_2358 is 23:58 of day 181 in 2026.
    const int64_t minutesFrom = (minuteUtc - kJune30_2358) / 60;
    const int64_t total = 23 * 60 + 58 + minutesFrom;
    WwvTime f;
    f.minute = static_cast<int>(total % 60);
    f.hour = static_cast<int>((total / 60) % 24);
    f.dayOfYear = 181 + static_cast<int>(total / (24 * 60));
    f.year = 26;
    f.minuteUtc = minuteUtc;
    f.leapSecond = leap;
    f.valid = true;
    f.confidence = confidence;
    return f;
}

TickReading tickAt(int64_t utcNs, const WwvTime& frame, bool locked = true) {
    TickReading r;
    r.onLockedLine = locked;
    r.fitErrorSeconds = 8e-6;
    r.tick = SteadyInstant(nanoseconds(utcNs - 1'700'000'000 * kNs));
    r.utcAtTick =
        SystemInstant(std::chrono::duration_cast<SystemInstant::duration>(nanoseconds(utcNs)));
    r.frame = frame;
    return r;
}

TEST(RefclockTrust, OnlyConfirmedFreshFramesAndTicksOnTheSecondMakeSamples) {
    const int64_t minute = kJune30_2358;
    struct Case {
        const char* what;
        WwvTime frame;
        int64_t tickNs;  // decoded UTC at the tick
        bool sample;
        int64_t trueSecond;
        bool locked = true;  // the decoder's fit of the ticks
    } cases[] = {
        {"confirmed frame, tick on the second", frameAt(minute, 2), (minute + 61) * kNs, true,
         minute + 61},
        {"put on the line's carrier cycle, 0.4 ms late", frameAt(minute, 2),
         (minute + 75) * kNs + 400'000, true, minute + 75},
        {"0.9 ms early", frameAt(minute, 3), (minute + 90) * kNs - 900'000, true, minute + 90},
        {"just off the second, 1.1 ms late", frameAt(minute, 2),
         (minute + 70) * kNs + 1'100'000, false, 0},
        // A measurement the decoder could not use keeps its 10 ms block's stamp.
        {"the tracker's stamp, 9 ms late", frameAt(minute, 2), (minute + 75) * kNs + 9'000'000,
         false, 0},
        {"the tracker's stamp, 4 ms early", frameAt(minute, 3), (minute + 90) * kNs - 4'000'000,
         false, 0},
        {"candidate frame", frameAt(minute, 1), (minute + 61) * kNs, false, 0},
        {"no frame yet", WwvTime{}, (minute + 61) * kNs, false, 0},
        {"noise taken for a tick, mid-second", frameAt(minute, 2),
         (minute + 70) * kNs + 400'000'000, false, 0},
        {"last of the frame's two minutes", frameAt(minute, 2), (minute + 120) * kNs, true,
         minute + 120},
        {"the next frame failed to decode", frameAt(minute, 2), (minute + 121) * kNs, false, 0},
        {"before the frame's minute", frameAt(minute, 2), (minute - 1) * kNs, false, 0},
        {"before the ticks' fit locked", frameAt(minute, 2), (minute + 61) * kNs, false, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TickSample sample;
        ASSERT_EQ(trustworthySecond(tickAt(c.tickNs, c.frame, c.locked), 2, sample), c.sample);
        if (!c.sample) continue;
        EXPECT_EQ(sample.trueNs, c.trueSecond * kNs);
        EXPECT_EQ(sample.tick, tickAt(c.tickNs, c.frame).tick);
        EXPECT_EQ(sample.precisionLog2, -16) << "the fit's 8 us";
    }
}

TEST(RefclockTrust, LeapFieldFollowsTheWarningWithinItsMonth) {
    struct Case {
        const char* what;
        bool warning;
        int64_t frameMinute, tickSecond;
        LeapWarning leap;
    } cases[] = {
        {"warning on, June", true, kJune30_2358, kJune30_2358 + 70, LeapWarning::Insert},
        {"warning off", false, kJune30_2358, kJune30_2358 + 70, LeapWarning::None},
        // The frame of 23:59 still warns when July has begun.
        {"warning from June, second in July", true, kJune30_2358 + 60, kJune30_2358 + 120,
         LeapWarning::None},
        {"warning on, December 31, day 365", true, kJune30_2358 + 184 * 86400,
         kJune30_2358 + 184 * 86400 + 61, LeapWarning::Insert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TickSample sample;
        ASSERT_TRUE(trustworthySecond(
            tickAt(c.tickSecond * kNs, frameAt(c.frameMinute, 2, c.warning)), 2, sample));
        EXPECT_EQ(sample.leap, c.leap);
    }
}

// A folded epoch's decoded time has the tracker's stamps' phase, some
// milliseconds off: the fold gives the phase, the time only labels it.
TEST(RefclockTrust, AFoldedTickMakesASampleOnlyWhereTheLineCannotAndTheTimeLabelsIt) {
    const int64_t minute = kJune30_2358;
    struct Case {
        const char* what;
        int64_t offNs;  // the decoded UTC at the folded epoch against its second
        WwvTime frame, decided;
        bool found, lineLocked, sample;
    } cases[] = {
        {"confirmed frame, the stamps' 5 ms", 5'000'000, frameAt(minute, 2), {}, true, false,
         true},
        {"49 ms early", -49'000'000, frameAt(minute, 2), {}, true, false, true},
        {"51 ms late: the time on another phase", 51'000'000, frameAt(minute, 2), {}, true,
         false, false},
        {"mid-second", 480'000'000, frameAt(minute, 2), {}, true, false, false},
        {"the decision trusted, no frame", 3'000'000, {}, frameAt(minute, 2), true, false, true},
        {"the decision not yet trusted", 0, {}, frameAt(minute, 1), true, false, false},
        {"candidate frame", 0, frameAt(minute, 1), {}, true, false, false},
        {"stale frame", 0, frameAt(minute - 120, 3), {}, true, false, false},
        {"the fold not found", 0, frameAt(minute, 2), {}, false, false, false},
        {"the line locked: its ticks feed", 0, frameAt(minute, 2), {}, true, true, false},
    };
    const int64_t second = minute + 75;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FoldReading reading;
        reading.time = tickAt(second * kNs + c.offNs, c.frame, false);
        reading.time.decidedFrame = c.decided;
        reading.time.decidedUtcAtTick = reading.time.utcAtTick;
        reading.found = c.found;
        reading.lineLocked = c.lineLocked;
        reading.cycleSigmas = 4;
        TickSample sample;
        ASSERT_EQ(trustworthyFold(reading, 2, sample), c.sample);
        if (!c.sample) continue;
        EXPECT_EQ(sample.trueNs, second * kNs);
        EXPECT_EQ(sample.tick, reading.time.tick);
        EXPECT_EQ(sample.precisionLog2, -11) << "the fold's 0.45 ms";
    }
    // Found, but the carrier cycle told less clearly than a clock needs.
    for (double sigmas : {2.5, 3.0}) {
        FoldReading reading;
        reading.time = tickAt(second * kNs, frameAt(minute, 2), false);
        reading.found = true;
        reading.cycleSigmas = sigmas;
        TickSample sample;
        EXPECT_EQ(trustworthyFold(reading, 2, sample), sigmas >= 3.0) << sigmas;
    }
}

TEST(RefclockTrust, SteadyInstantsBecomeSystemTimeThroughOnePairedReading) {
    const ClockPair pair{SteadyInstant(seconds(100)), SystemInstant(seconds(kJune30_2358))};
    EXPECT_EQ(systemNsAt(SteadyInstant(seconds(100) - milliseconds(250)), pair),
              kJune30_2358 * kNs - 250'000'000);
    const ClockPair now = readClockPair();
    const int64_t systemNow =
        std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LT(std::llabs(systemNsAt(std::chrono::steady_clock::now(), now) - systemNow), 5'000'000);
}

// ---------------------------------------------------------------- the feed

class FakeWriter : public RefclockWriter {
public:
    explicit FakeWriter(std::vector<RefclockSample>& got, const char* failure = nullptr)
        : m_got(got), m_failure(failure) {}
    bool send(const RefclockSample& sample, std::string& reason) override {
        m_got.push_back(sample);
        if (m_failure != nullptr) reason = m_failure;
        return m_failure == nullptr;
    }
    std::string name() const override { return m_failure ? "SOCK /gone" : "SHM 9"; }

private:
    std::vector<RefclockSample>& m_got;
    const char* m_failure;
};

TEST(RefclockFeed, SendsTrustedTicksAndReportsAFailureOnce) {
    std::vector<RefclockSample> good, bad;
    std::vector<std::unique_ptr<RefclockWriter>> writers;
    writers.push_back(std::make_unique<FakeWriter>(good));
    writers.push_back(std::make_unique<FakeWriter>(bad, "sendto /gone: Connection refused"));
    RefclockFeed feed(2, std::move(writers));
    EXPECT_EQ(feed.names(), "SHM 9, SOCK /gone");
    double meanMs = 0.0;
    EXPECT_FALSE(feed.meanOffsetMs(meanMs));

    // Ticks captured just now, as the decoder would stamp them; the second is
    // heard 0.4 ms before and the fourth 0.6 ms after the decoded second.
    const SteadyInstant now = std::chrono::steady_clock::now();
    const int64_t second = kJune30_2358 + 70;
    const WwvTime frame = frameAt(kJune30_2358, 2);
    auto reading = [&](int64_t offsetNs, const WwvTime& f) {
        TickReading r = tickAt(second * kNs + offsetNs, f);
        r.tick = now + nanoseconds(offsetNs);
        return r;
    };
    feed.onTick(reading(0, frame));
    feed.onTick(reading(-400'000, frame));
    feed.onTick(reading(400'000'000, frame));                 // mid-second: not a tick
    feed.onTick(reading(600'000, frameAt(kJune30_2358, 1)));  // candidate frame
    std::vector<std::string> reports;
    feed.sendPending([&](const std::string& r) { reports.push_back(r); });
    feed.sendPending([&](const std::string& r) { reports.push_back(r); });  // nothing waits

    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(bad.size(), 2u);
    EXPECT_EQ(reports, std::vector<std::string>{"SOCK /gone: sendto /gone: Connection refused"});
    const int64_t systemNow = systemNsAt(now, readClockPair());
    for (const RefclockSample& s : good) {
        EXPECT_EQ(s.trueNs, second * kNs);
        EXPECT_EQ(s.precisionLog2, -16) << "the fit's 8 us";
    }
    EXPECT_LT(std::llabs(good[0].receiveNs - systemNow), 2'000'000);
    EXPECT_LT(std::llabs(good[1].receiveNs - (systemNow - 400'000)), 2'000'000);
    ASSERT_TRUE(feed.meanOffsetMs(meanMs));
    EXPECT_EQ(refclockNote(feed).find("SHM 9, SOCK /gone  offset "), 0u) << refclockNote(feed);
}

// A second is late by the delay of the station heard, though no frame names
// it where the decision gives the time: on the locked line the decision
// says whose signal it followed, in the fold the folded station.
TEST(RefclockFeed, ASecondLabelledByTheDecisionTakesItsStationsDelay) {
    const SignalDelay delay(true, GeoPosition{21.3, -157.9}, -1.0, 0.0);  // Honolulu
    ASSERT_NE(delay.totalNs("WWV"), delay.totalNs("WWVH"));
    for (bool folded : {false, true}) {
        for (int station : {0, 1}) {
            SCOPED_TRACE(std::string(folded ? "folded " : "ticked ") + (station ? "WWVH" : "WWV"));
            std::vector<RefclockSample> got;
            std::vector<std::unique_ptr<RefclockWriter>> writers;
            writers.push_back(std::make_unique<FakeWriter>(got));
            RefclockFeed feed(2, std::move(writers), delay);
            const int64_t second = kJune30_2358 + 75;
            TickReading time = tickAt(second * kNs + (folded ? 3'000'000 : 0), WwvTime{}, !folded);
            time.decidedFrame = frameAt(kJune30_2358, 2);
            time.decidedFrame.station = station;
            time.decidedUtcAtTick = time.utcAtTick;
            if (folded) {
                FoldReading reading;
                reading.time = time;
                reading.found = true;
                reading.cycleSigmas = 4;
                reading.station = station;
                feed.onFoldedTick(reading);
            } else {
                feed.onTick(time);
            }
            feed.sendPending([](const std::string&) {});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].trueNs, second * kNs + delay.totalNs(station == 1 ? "WWVH" : "WWV"));
        }
    }
}

}  // namespace

namespace {

// Where the station's second nearest this sample began, as the generator sent it.
double trueMark(const wwvgen::Truth& truth, double sample, int station) {
    double nearest = NAN;
    for (const wwvgen::SecondTruth& second : truth.seconds) {
        const double mark = second.stationMarks[station];
        if (std::isnan(nearest) || std::fabs(mark - sample) < std::fabs(nearest - sample)) {
            nearest = mark;
        }
    }
    return nearest;
}

// The decoder in front of the trust rule, on generated audio of either layout
// and either station: samples start only with the second frame of a run,
// each names the second its tick began with a precision that covers how far
// the tick lies from it, and the leap field says "insert" through the end of
// the month the warning was sent in, not after it.
TEST(RefclockFeedDecoded, EveryLayoutAndStationGivesTheTrueSecondsOnly) {
    const struct {
        const char* name;
        void (*configure)(wwvgen::Config&);
        int station;
    } cases[] = {
        {"classic layout", [](wwvgen::Config& c) { c.enableRealBroadcast(); }, 0},
        {"NIST layout, WWV",
         [](wwvgen::Config& c) {
             c.enableNistBroadcast(wwvgen::Station::Wwv);
             c.voice = false;
         },
         0},
        {"NIST layout, WWVH",
         [](wwvgen::Config& c) {
             c.enableNistBroadcast(wwvgen::Station::Wwvh);
             c.voice = false;
         },
         1},
    };
    constexpr int kRate = 8000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg;
        cfg.sampleRate = kRate;
        cfg.startUtcMs = 1782863770000LL;  // 2026-06-30 23:56:10 UTC
        cfg.durationSeconds = 285;         // to 00:00:55, before July's first frame
        cfg.noiseRms = 0.02f;
        cfg.leapSecondWarning = true;
        c.configure(cfg);
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);

        DecoderOptions options;
        options.checkSystemClock = false;
        WwvDecoder decoder(static_cast<float>(kRate), options);
        const auto ns = [](double samples) {
            return std::chrono::nanoseconds(std::llround(samples * 125'000));
        };
        std::vector<TickSample> samples;
        std::vector<double> tickSamples;
        decoder.m_onTick = [&](double tick) {
            TickReading reading;
            reading.tick = SteadyInstant{} + ns(tick);
            reading.frame = decoder.lastFrame();
            reading.onLockedLine = decoder.tickOnLockedLine();
            reading.fitErrorSeconds = decoder.tickFitErrorSeconds();
            const auto since = ns(static_cast<double>(decoder.samplesProcessed()) - tick);
            if (reading.frame.valid) {
                reading.utcAtTick = decoder.currentUtcPoint() -
                                    std::chrono::duration_cast<SystemInstant::duration>(since);
            }
            TickSample sample;
            if (trustworthySecond(reading, 2, sample)) {
                samples.push_back(sample);
                tickSamples.push_back(tick);
            }
        };
        // Where the ticks' line locks it feeds alone: no fold is even measured
        // from the time on.
        size_t foldedSamples = 0;
        DecidedTime decided;
        decoder.m_onFoldedTick = [&](const FoldedEpoch& fold, double tick) {
            TickSample sample;
            const FoldReading reading =
                readFold(decoder, decided, fold, tick, SteadyInstant{} + ns(tick));
            if (trustworthyFold(reading, 2, sample)) ++foldedSamples;
        };
        for (size_t i = 0; i < audio.size(); i += 512) {
            decoder.pushSamples(audio.data() + i, static_cast<int>(std::min<size_t>(512, audio.size() - i)));
            decided.follow(decoder);
        }
        ASSERT_GT(samples.size(), 80u);
        EXPECT_EQ(foldedSamples, 0u);
        EXPECT_EQ(decoder.lastFrame().station, c.station);
        const int64_t startNs = cfg.startUtcMs * 1'000'000LL;
        for (size_t i = 0; i < samples.size(); ++i) {
            // The true second the tick began, from where it lies in the audio.
            const int64_t heardNs = startNs + ns(tickSamples[i]).count();
            const int64_t secondNs = (heardNs + 500'000'000) / 1'000'000'000LL * 1'000'000'000LL;
            EXPECT_EQ(samples[i].trueNs, secondNs) << i;
            // The precision declared covers how far the tick lies from its true
            // second, and claims the fit's microseconds, not a millisecond.
            const double offSeconds =
                (tickSamples[i] - trueMark(truth, tickSamples[i], c.station)) / kRate;
            EXPECT_LE(std::fabs(offSeconds), std::ldexp(1.0, samples[i].precisionLog2)) << i;
            EXPECT_LE(samples[i].precisionLog2, -14) << i;
            // Not before the second frame of the run, 23:58, is complete.
            EXPECT_GE(samples[i].trueNs, 1782863940000000000LL) << i;
            // June's warning holds to the end of June only.
            const bool june = samples[i].trueNs < 1782864000000000000LL;
            EXPECT_EQ(samples[i].leap, june ? LeapWarning::Insert : LeapWarning::None) << i;
        }
    }
}

// The nearest second of the generator's own to a sample, the station's mark
// and its UTC.
const wwvgen::SecondTruth& trueSecond(const wwvgen::Truth& truth, double sample, int station) {
    const wwvgen::SecondTruth* nearest = &truth.seconds.front();
    for (const wwvgen::SecondTruth& second : truth.seconds) {
        if (std::fabs(second.stationMarks[station] - sample) <
            std::fabs(nearest->stationMarks[station] - sample))
            nearest = &second;
    }
    return *nearest;
}

// What a weak signal hands the trust rules: the single ticks' samples and
// the folded ones, each with the epoch it came from, through the readers
// the live mode uses (the decided time followed after every push, as the
// session does). `trustedAt`: the first sample at which the frames or the
// decision gave the time at the feed's confidence; -1 while they never did.
struct FedWeakly {
    std::vector<TickSample> ticks, folds;
    std::vector<double> foldEpochs;
    double trustedAt = -1;
    int foundFolds = 0;
};

FedWeakly feedWeakly(const wwvgen::Config& cfg) {
    const double rate = cfg.sampleRate;
    const std::vector<float> audio = wwvgen::generate(cfg);
    DecoderOptions options;
    options.checkSystemClock = false;
    WwvDecoder decoder(static_cast<float>(rate), options);
    DecidedTime decided;
    const auto steadyAt = [rate](double sample) {
        return SteadyInstant{} + nanoseconds(std::llround(sample * 1e9 / rate));
    };
    FedWeakly fed;
    decoder.m_onTick = [&](double tick) {
        TickSample sample;
        if (trustworthySecond(readTick(decoder, decided, tick, steadyAt(tick)), 2, sample))
            fed.ticks.push_back(sample);
    };
    decoder.m_onFoldedTick = [&](const FoldedEpoch& fold, double tick) {
        ++fed.foundFolds;
        TickSample sample;
        if (!trustworthyFold(readFold(decoder, decided, fold, tick, steadyAt(tick)), 2, sample))
            return;
        fed.folds.push_back(sample);
        fed.foldEpochs.push_back(tick);
    };
    for (size_t i = 0; i < audio.size(); i += 512) {
        decoder.pushSamples(audio.data() + i,
                            static_cast<int>(std::min<size_t>(512, audio.size() - i)));
        decided.follow(decoder);
        const bool trusted = (decoder.lastFrame().valid && decoder.lastFrame().confidence >= 2) ||
                             decided.trusted();
        if (trusted && fed.trustedAt < 0) fed.trustedAt = static_cast<double>(i);
    }
    return fed;
}

// Where no single tick stands out the fit of the ticks never locks and they
// make no sample; the folded tick's newest seconds do, once the decision
// across minutes trusts the time, each naming the second its tick began and
// within the fold's declared error of it. By then the line through minutes
// of the fold's measurements gives the second: each sample within 0.05 ms
// of its tick, the card's error or not, where one fold's own slope left up
// to 0.07. After the signal is gone (noise alone for longer than a fold
// holds) none comes.
TEST(RefclockFeedDecoded, AWeakSignalFeedsTheFoldedTickOnceTheTimeIsTrusted) {
    constexpr int kRate = 8000;
    constexpr double kSignalSeconds = 660, kNoiseSeconds = 150;
    const struct {
        const char* name;
        wwvgen::Station station;
        double snrDb, ppm, boundSeconds;
    } cases[] = {
        {"NIST WWV, 6 dB", wwvgen::Station::Wwv, 6, 0, 0.05e-3},
        {"NIST WWVH, 5 dB", wwvgen::Station::Wwvh, 5, 0, 0.05e-3},
        {"NIST WWV, 6 dB, the card 60 ppm fast", wwvgen::Station::Wwv, 6, 60, 0.05e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg;
        cfg.sampleRate = kRate;
        cfg.startUtcMs = 1797249600000LL - 125000;  // 2026-12-14 11:57:55 UTC
        cfg.durationSeconds = kSignalSeconds + kNoiseSeconds;
        cfg.enableNistBroadcast(c.station);
        cfg.voice = false;
        cfg.noiseRms = static_cast<float>(std::sqrt(
            0.125 / std::pow(10.0, c.snrDb / 10.0) * (kRate / 2.0) / 100.0));
        cfg.dropouts = {{kSignalSeconds, kNoiseSeconds}};
        cfg.clockPpm = c.ppm;
        wwvgen::Truth truth;
        wwvgen::generate(cfg, &truth);
        const FedWeakly fed = feedWeakly(cfg);
        const int station = c.station == wwvgen::Station::Wwvh ? 1 : 0;

        EXPECT_TRUE(fed.ticks.empty()) << "the line is not to lock at this SNR";
        ASSERT_GE(fed.trustedAt, 0);
        ASSERT_GE(fed.folds.size(), 60u) << fed.foundFolds << " folds found";
        double worstMs = 0;
        for (size_t i = 0; i < fed.folds.size(); ++i) {
            const double epoch = fed.foldEpochs[i];
            const wwvgen::SecondTruth& second = trueSecond(truth, epoch, station);
            EXPECT_EQ(fed.folds[i].trueNs, second.utcMs * 1'000'000LL) << i;
            const double offSeconds = (epoch - second.stationMarks[station]) / kRate;
            worstMs = std::max(worstMs, std::fabs(offSeconds) * 1e3);
            EXPECT_LE(std::fabs(offSeconds), c.boundSeconds) << i;
            EXPECT_LE(std::fabs(offSeconds), std::ldexp(1.0, fed.folds[i].precisionLog2)) << i;
            EXPECT_GE(epoch, fed.trustedAt) << i;
            EXPECT_LT(epoch, (kSignalSeconds + TickFold::kSeconds) * kRate) << i;
        }
        std::printf("%s: %zu folded samples, first at %.0f s (time trusted at %.0f s), "
                    "worst %.3f ms off\n",
                    c.name, fed.folds.size(), fed.foldEpochs.front() / kRate,
                    fed.trustedAt / kRate, worstMs);
    }
}

}  // namespace
