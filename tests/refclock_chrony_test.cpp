// The reference-clock output against a real chronyd: Debian's package unpacked
// into the build tree (tests/chrony/fetch_chronyd.sh), run privately with its
// own configuration, pid file and command socket in a temp folder, with -x
// (it never touches the clock) and under setpriv without the right to set it.
//
// tirnwade listens in full-decode mode to the private virtual sound card,
// which plays WWV generated for the machine's own time (leap-second warning
// on), and feeds both drivers at once; chronyd reads them as two sources and
// logs every sample it takes in (refclocks.log), which the checks read:
//   B-6 s .. B+140 s  clean signal: frames B and B+1 bring confidence 2 at
//                     B+119.8, no sample before; chronyd selects the source;
//                     the offsets it received agree with tirnwade's own;
//                     each sample's leap field is "insert";
//                     every sample, here and after the gap, lies within 8 ms
//                     of the played signal around it;
//   B+140 .. B+156    the signal is gone: no sample reaches chronyd;
//   B+156 .. B+190    the signal is back, but frame B+2 was lost in the gap:
//                     samples resume; after frame B+1 grows stale at B+181
//                     they go on only from the time decided across minutes,
//                     where its margin over the seconds heard still trusts
//                     it (whether it does by B+190 varies from run to run),
//                     and like every other sample they lie within 8 ms of
//                     the played signal.
//
// A weak signal (AWeakSignalsFoldedTicksReachChronyd): WWV in the NIST
// layout with the voice, 7 dB on the scale of docs/sensitivity.md, played
// from B-6 s to B+360 s into a card at 48 kHz. No minute reads whole and the
// fit of single ticks does not lock (at 8 dB it did), so the folded tick
// feeds chronyd, once the time decided across minutes is trusted: on this
// audio, fed to the decoder in process for 120 minutes of the year, each
// with its own start within a second, at B+242 or B+302, and the fit locked
// in 2 of them, after that. The checks, with the status file telling when
// tirnwade trusts the time and whether the fit has locked: the fit is not
// locked when the time is first trusted; no sample reaches chronyd before
// that; then samples come, about one a second while the fold alone feeds;
// each lies within 8 ms of the played signal around it; chronyd selects the
// source, as its log tells a user (chronyc sources and sourcestats are
// printed).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/live_session.h"
#include "run_program.h"
#include "wwvgen.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 44100;
constexpr int64_t kNs = 1'000'000'000;
constexpr double kBeforeMinute = 6.0;
constexpr double kDropoutFrom = 140.0;  // seconds after the first minute
constexpr double kDropoutTo = 156.0;
constexpr double kSignalEnd = 190.0;
const std::string kBinary = TIRNWADE_BINARY;

std::string lastLines(const std::string& text, size_t count) {
    size_t at = text.size();
    for (size_t i = 0; i <= count && at != std::string::npos && at > 0; ++i) {
        at = text.rfind('\n', at - 1);
    }
    return at == std::string::npos ? text : text.substr(at + 1);
}

std::string binaryDir() { return kBinary.substr(0, kBinary.rfind('/')); }

// chronyd's path, or "" with `why` (skip when the download failed).
std::string fetchChronyd(bool& skip, std::string& why) {
    const std::string command = "bash '" TIRNWADE_SOURCE_DIR "/tests/chrony/fetch_chronyd.sh' '" +
                                binaryDir() + "/chrony-unpacked' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    std::string text;
    char line[512];
    while (out && std::fgets(line, sizeof line, out)) text += line;
    const int status = out ? pclose(out) : -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    skip = code == 2;
    if (code != 0) {
        why = text;
        return "";
    }
    return text.substr(0, text.find('\n'));
}

void sleepUntilRealtime(int64_t ns) {
    const int64_t wait = ns - live::realtimeNs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

std::vector<std::string> csvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    return fields;
}

// The private daemon and its client.
class PrivateChronyd {
public:
    PrivateChronyd(const std::string& chronyd, const std::string& refclockLine)
        : m_dir(live::makeTempDir("chronyd")), m_chronyc(chronyd) {
        m_chronyc.replace(m_chronyc.rfind("/sbin/chronyd"), 13, "/bin/chronyc");
        // chronyd refuses a command socket in a folder others may enter.
        chmod(m_dir.c_str(), 0700);
        std::ofstream(m_dir + "/chrony.conf")
            << "pidfile " << m_dir << "/chronyd.pid\n"
            << "bindcmdaddress " << m_dir << "/chronyd.sock\n"
            << "cmdport 0\nport 0\n"
            // No _chrony user outside the package's install: stay root, without
            // the right to set the clock (setpriv) and with control of it off (-x).
            << "user root\n"
            // Every sample chronyd takes in, with its raw offset and leap field.
            << "logdir " << m_dir << "\nlog refclocks\n"
            << refclockLine << "\n";
        m_daemon = std::make_unique<live::Child>(
            std::vector<std::string>{chronyd, "-x", "-d", "-f", m_dir + "/chrony.conf"},
            std::vector<std::string>{}, false);
    }
    ~PrivateChronyd() {
        m_daemon->interrupt();
        m_daemon->wait(5s);
        live::removeTree(m_dir);
    }
    const std::string& dir() const { return m_dir; }
    std::string log() const { return m_daemon->err() + m_daemon->out(); }
    std::string sampleLog() const {
        std::ifstream in(m_dir + "/refclocks.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The CSV lines chronyc prints for `command`.
    std::string query(const std::string& command) const {
        return runProgram({m_chronyc, "-h", m_dir + "/chronyd.sock", "-c", command}).out;
    }

private:
    std::string m_dir;
    std::string m_chronyc;
    std::unique_ptr<live::Child> m_daemon;
};

// The UTC (ns) of the recording's first sample.
int64_t writeRecording(int64_t minuteUtc, const std::string& path) {
    wwvgen::Config cfg;
    cfg.sampleRate = kRate;
    cfg.enableRealBroadcast();
    cfg.startUtcMs = (minuteUtc - static_cast<int64_t>(kBeforeMinute)) * 1000;
    cfg.durationSeconds = kBeforeMinute + kSignalEnd;
    cfg.noiseRms = 0.01f;
    cfg.leapSecondWarning = true;
    cfg.dropouts.push_back({kBeforeMinute + kDropoutFrom, kDropoutTo - kDropoutFrom});
    const std::vector<float> samples = wwvgen::generate(cfg);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return cfg.startUtcMs * 1'000'000LL;
}

// tirnwade's own offset (the mean of its last samples), in ms, as its panel
// or its log line last showed it; NaN when it shows none.
double panelOffsetMs(const std::string& out) {
    static const std::regex offset("offset ([-+][0-9]+\\.[0-9]+) ms");
    double last = NAN;
    for (std::sregex_iterator it(out.begin(), out.end(), offset), end; it != end; ++it) {
        last = std::stod((*it)[1]);
    }
    return last;
}

// A segment of our own, away from the low units a real ntpd or gpsd uses;
// -1 when none is free.
int claimShmUnit() {
    for (int i = 0; i < 50; ++i) {
        const int unit = 200 + static_cast<int>((getpid() + i) % 50);
        if (shmget(static_cast<key_t>(0x4e545030 + unit), 96, IPC_CREAT | IPC_EXCL | 0600) >= 0) {
            return unit;
        }
    }
    return -1;
}

void releaseShmUnit(int unit) {
    const int id = shmget(static_cast<key_t>(0x4e545030 + unit), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// chronyc's CSV rows for `command`, each split into fields, by refid.
std::vector<std::string> rowOf(const std::string& text, const std::string& refid) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = csvFields(line);
        if (fields.size() > 2 && (fields[1] == refid || fields[2] == refid)) return fields;
    }
    return {};
}

// What a run leaves behind, removed however the test ends.
struct Leftovers {
    int shmUnit = -1;
    std::vector<std::string> dirs;
    ~Leftovers() {
        if (shmUnit >= 0) releaseShmUnit(shmUnit);
        for (const std::string& dir : dirs) live::removeTree(dir);
    }
};

// One sample as chronyd's refclocks.log records it.
struct LoggedSample {
    double receivedAt = 0.0;  // system clock, Unix seconds
    std::string refid;
    char leap = '?';           // N none, + insert, - delete
    double rawOffsetMs = 0.0;  // true - system, as received
};

// The lines of received samples; chronyd's filter results (DP "-") are left out.
std::vector<LoggedSample> parseSampleLog(const std::string& text) {
    std::vector<LoggedSample> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string date, time, refid, dp, leap, pulse, raw;
        if (!(in >> date >> time >> refid >> dp >> leap >> pulse >> raw) || dp == "-") continue;
        struct tm fields = {};
        if (!strptime((date + " " + time).c_str(), "%Y-%m-%d %H:%M:%S", &fields)) continue;
        const double fraction = std::atof(time.substr(time.find('.')).c_str());
        samples.push_back({static_cast<double>(timegm(&fields)) + fraction, refid, leap[0],
                           std::atof(raw.c_str()) * 1000.0});
    }
    return samples;
}

std::vector<LoggedSample> between(const std::vector<LoggedSample>& samples,
                                  const std::string& refid, double from, double to) {
    std::vector<LoggedSample> out;
    for (const LoggedSample& s : samples) {
        if (s.refid == refid && s.receivedAt >= from && s.receivedAt < to) out.push_back(s);
    }
    return out;
}

// Each sample's offset against the played signal's around it: their mean,
// the one farthest off and where it was.
struct SampleAgreement {
    double meanMs = 0.0;
    double worstMs = 0.0;
    double worstReceivedAt = 0.0;
    int count = 0;
};

SampleAgreement againstPlayback(const std::vector<LoggedSample>& samples,
                                const live::Player& player, int64_t fileStartNs) {
    SampleAgreement out;
    double sum = 0.0;
    for (const LoggedSample& s : samples) {
        int64_t playedStartNs = 0;
        const int64_t receivedNs = static_cast<int64_t>(s.receivedAt * 1e9);
        if (!player.fileStartAround(receivedNs, 2 * kNs, playedStartNs)) continue;
        const double offMs =
            s.rawOffsetMs - static_cast<double>(fileStartNs - playedStartNs) / 1e6;
        sum += offMs;
        ++out.count;
        if (std::fabs(offMs) >= std::fabs(out.worstMs)) {
            out.worstMs = offMs;
            out.worstReceivedAt = s.receivedAt;
        }
    }
    if (out.count > 0) out.meanMs = sum / out.count;
    return out;
}

// Prints how the samples lie against the played signal, and checks that
// each was judged and lies within 8 ms of it, for a loaded machine.
void expectOnThePlayedSignal(const std::vector<LoggedSample>& samples, const live::Player& player,
                             int64_t fileStartNs, double minute) {
    const SampleAgreement agreement = againstPlayback(samples, player, fileStartNs);
    std::printf(", against the played signal: mean %+.3f ms, worst %+.3f ms (%d samples)",
                agreement.meanMs, agreement.worstMs, agreement.count);
    EXPECT_EQ(agreement.count, static_cast<int>(samples.size()));
    EXPECT_LT(std::fabs(agreement.worstMs), 8.0)
        << "the sample received at B+" << agreement.worstReceivedAt - minute;
}

// One tirnwade feeding both drivers at once; chronyd reads them as two sources.
TEST(RefclockChrony, SamplesReachChronydOnlyWhileTheTimeIsTrustworthy) {
    bool skip = false;
    std::string why;
    const std::string chronyd = fetchChronyd(skip, why);
    if (skip) GTEST_SKIP() << why;
    ASSERT_NE(chronyd, "") << why;
    // Three minutes of real-time audio must not starve behind a busy machine's
    // builds: the sound server, player, program and daemon inherit this
    // priority (raised only where the test may; it runs as root in CI).
    setpriority(PRIO_PROCESS, 0, -10);
    live::PulseServer server(kRate);
    ASSERT_EQ(server.error, "") << "the chrony tests need pulseaudio";
    Leftovers leftovers;
    const int unit = claimShmUnit();
    ASSERT_GE(unit, 0);
    leftovers.shmUnit = unit;

    const std::string socketDir = live::makeTempDir("refsock");
    const std::string socketPath = socketDir + "/refclock.sock";
    leftovers.dirs.push_back(socketDir);
    PrivateChronyd daemon(chronyd, "refclock SHM " + std::to_string(unit) +
                                       " poll 0 dpoll -2 refid WSHM\n"
                                       "refclock SOCK " +
                                       socketPath + " poll 0 dpoll -2 refid WSOK");

    const int64_t minuteUtc = (live::realtimeNs() / kNs + 12) / 60 * 60 + 60;
    const std::string recording = daemon.dir() + "/wwv.raw";
    const int64_t fileStartNs = writeRecording(minuteUtc, recording);
    const std::string home = live::homeWithSettings("{\"setSystemClock\": true}");
    leftovers.dirs.push_back(home);
    std::vector<std::string> env = server.env();
    env.insert(env.end(), {"HOME=" + home, "USERPROFILE", audioLibraryLeakOptions()});
    live::Child program({kBinary, "--full-decode", "--refclock-shm", std::to_string(unit),
                         "--refclock-sock", socketPath},
                        env);

    sleepUntilRealtime(fileStartNs);
    live::Player player(recording, kRate, server.env(), 2000);
    const auto at = [&](double secondsAfterMinute) {
        sleepUntilRealtime(minuteUtc * kNs + static_cast<int64_t>(secondsAfterMinute * 1e9));
    };
    at(kDropoutFrom - 1.0);
    const std::string sources = daemon.query("sources");
    const std::string tracking = daemon.query("tracking");
    const double snapshotAt = static_cast<double>(live::realtimeNs()) / 1e9;
    at(kSignalEnd - 1.0);
    program.interrupt();
    program.wait(10s);
    player.stop();
    // tirnwade's last word on its samples: the log line it writes as it ends.
    const double ownMs = panelOffsetMs(program.out());

    const std::vector<LoggedSample> samples = parseSampleLog(daemon.sampleLog());
    const std::string context = "chronyd:\n" + daemon.log() + "\nsources:\n" + sources +
                                "\ntirnwade:\n" + lastLines(program.out(), 5) + program.err() +
                                "\nplayer underruns: " + std::to_string(player.underruns());
    ASSERT_FALSE(std::isnan(ownMs)) << context;

    // Two sources with the same samples: chronyd selects one (*) and keeps the
    // other as agreeing (+ combined, or - left out of the combination).
    int selected = 0;
    const double minute = static_cast<double>(minuteUtc);
    for (const char* refid : {"WSHM", "WSOK"}) {
        SCOPED_TRACE(refid);
        const std::vector<std::string> source = rowOf(sources, refid);
        ASSERT_GE(source.size(), 7u) << context;
        selected += source[1] == "*";
        EXPECT_NE(std::string("*+-").find(source[1]), std::string::npos) << context;

        // Confidence 2 once frame B+1 completes with its last marker, 119.95 s
        // after B; the tick of B+120 brings the first sample from the frames.
        // The time decided across minutes may be trusted some seconds sooner,
        // once the seconds of B+1 that tell it from its neighbours are in, and
        // its samples are judged below like the others; never within the
        // first whole minute.
        const std::vector<LoggedSample> early = between(samples, refid, 0, minute + 60.5);
        EXPECT_TRUE(early.empty())
            << "within the first minute, at B+"
            << (early.empty() ? 0.0 : early[0].receivedAt - minute);
        const std::vector<LoggedSample> locked =
            between(samples, refid, minute + 119.5, snapshotAt);
        ASSERT_GE(locked.size(), 12u) << context;
        double sum = 0.0;
        for (const LoggedSample& s : locked) {
            EXPECT_EQ(s.leap, '+') << "the warning bit as the leap field";
            sum += s.rawOffsetMs;
        }
        // tirnwade's figure is the mean of the last 16 samples it sent;
        // chronyd's log holds the same samples as it received them.
        const std::vector<LoggedSample> all = between(samples, refid, 0, 1e300);
        const size_t lastCount = std::min<size_t>(16, all.size());
        double lastSum = 0.0;
        for (size_t i = all.size() - lastCount; i < all.size(); ++i) {
            lastSum += all[i].rawOffsetMs;
        }
        const double chronyMs = lastSum / static_cast<double>(lastCount);
        std::printf(
            "[ measured ] %s: %zu samples, chronyd's mean of the last 16 %+.3f ms, "
            "tirnwade's %+.3f ms, all %+.3f ms",
            refid, locked.size(), chronyMs, ownMs, sum / static_cast<double>(locked.size()));
        EXPECT_LT(std::fabs(chronyMs - ownMs), 1.0) << "the offsets as sent";
        if (player.underruns() == 0) {
            // What a perfect receiver would measure: the played signal's UTC
            // against the machine's clock, around each sample. The virtual
            // card's clock and the system clock part by up to some hundred
            // ppm, so the playback is judged where the sample was taken.
            expectOnThePlayedSignal(all, player, fileStartNs, minute);
        }
        std::printf("\n");

        // The tick that brings the signal back may arrive a little before
        // B+156 on the machine's clock, as the virtual card plays early.
        EXPECT_TRUE(
            between(samples, refid, minute + kDropoutFrom + 0.5, minute + kDropoutTo - 0.5).empty())
            << "a sample while the signal was gone";
        EXPECT_FALSE(between(samples, refid, minute + kDropoutTo, minute + 180.5).empty())
            << "the signal's return brought no samples back";
    }
    EXPECT_EQ(selected, 1) << context;
    const std::vector<std::string> trackingFields =
        csvFields(tracking.substr(0, tracking.find('\n')));
    if (trackingFields.size() > 4) {
        std::printf("[ measured ] chronyd tracking, system time offset %+.3f ms\n",
                    std::atof(trackingFields[4].c_str()) * 1000.0);
    }

    EXPECT_EQ(program.exitCode, 0);
    EXPECT_EQ(program.err(), "");
    EXPECT_NE(program.out().find("Refclock: SHM " + std::to_string(unit) + ", SOCK " + socketPath +
                                 " (the time daemon sets the clock, tirnwade does not)\n"),
              std::string::npos);
    EXPECT_TRUE(program.clockSets().empty()) << "with setSystemClock on, still the daemon's job";
}

// The weak signal: the same broadcast at 7 dB, every sound of it and the
// noise scaled down together (the SNR is their ratio), so that the noise,
// twice full scale at the scale's own levels, stays clear of it.
constexpr int kWeakRate = 48000;
constexpr double kWeakSnrDb = 7.0;
constexpr float kWeakGain = 0.08f;
constexpr uint64_t kWeakSeed = 13;
constexpr double kWeakEnd = 360.0;  // seconds after the first minute

int64_t writeWeakRecording(int64_t minuteUtc, const std::string& path) {
    wwvgen::Config cfg;
    cfg.sampleRate = kWeakRate;
    cfg.enableNistBroadcast(wwvgen::Station::Wwv);
    cfg.startUtcMs = (minuteUtc - static_cast<int64_t>(kBeforeMinute)) * 1000;
    cfg.durationSeconds = kBeforeMinute + kWeakEnd;
    cfg.seed = kWeakSeed;
    const double sigma =
        std::sqrt(0.125 / std::pow(10.0, kWeakSnrDb / 10.0) * (kWeakRate / 2.0) / 100.0);
    cfg.noiseRms = kWeakGain * static_cast<float>(sigma);
    for (float* level : {&cfg.tickAmplitude, &cfg.subcarrierAmplitude, &cfg.subcarrierLowAmplitude,
                         &cfg.audioToneAmplitude, &cfg.voiceAmplitude}) {
        *level *= kWeakGain;
    }
    const std::vector<float> samples = wwvgen::generate(cfg);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return cfg.startUtcMs * 1'000'000LL;
}

// A field of tirnwade's status file as written ("null" stays "null").
std::string statusField(const std::string& json, const std::string& name) {
    const std::regex field("\"" + name + "\": *\"?([^\",\n]*)");
    std::smatch m;
    return std::regex_search(json, m, field) ? m[1].str() : "";
}

double isoSeconds(const std::string& iso) {
    struct tm fields = {};
    if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &fields)) return NAN;
    const size_t dot = iso.find('.');
    return static_cast<double>(timegm(&fields)) +
           (dot == std::string::npos ? 0.0 : std::atof(iso.substr(dot).c_str()));
}

// What the status file said while the audio played, read as a monitor would.
struct StatusWatch {
    double trustedAt = NAN;          // "written" of the first snapshot "decided"
    long long samplesUntrusted = 0;  // the most any earlier snapshot counted
    bool lockedByTrust = false;      // the fit locked in a snapshot up to it
    double unlockedUntil = 1e300;    // the last snapshot before a locked fit's first
    double lockSeenAt = NAN;         // that locked fit's
    std::string last;

    void read(const std::string& json) {
        if (json.empty() || json == last) return;
        last = json;
        const double written = isoSeconds(statusField(json, "written"));
        const bool locked = statusField(json, "second_error_ms") != "null";
        if (locked && std::isnan(lockSeenAt)) lockSeenAt = written;
        if (!locked && std::isnan(lockSeenAt)) unlockedUntil = written;
        if (!std::isnan(trustedAt)) return;
        lockedByTrust = lockedByTrust || locked;
        if (statusField(json, "state") == "decided") {
            trustedAt = written;
        } else {
            samplesUntrusted = std::max(
                samplesUntrusted, std::atoll(statusField(json, "refclock_samples").c_str()));
        }
    }
};

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Below the fit's reach, the fold alone feeds chronyd, through the shipped
// example's SOCK line.
TEST(RefclockChrony, AWeakSignalsFoldedTicksReachChronyd) {
    bool skip = false;
    std::string why;
    const std::string chronyd = fetchChronyd(skip, why);
    if (skip) GTEST_SKIP() << why;
    ASSERT_NE(chronyd, "") << why;
    setpriority(PRIO_PROCESS, 0, -10);  // as above: real-time audio on a busy machine
    live::PulseServer server(kWeakRate);
    ASSERT_EQ(server.error, "") << "the chrony tests need pulseaudio";
    Leftovers leftovers;
    const std::string socketDir = live::makeTempDir("refsock");
    const std::string socketPath = socketDir + "/refclock.sock";
    leftovers.dirs.push_back(socketDir);
    PrivateChronyd daemon(chronyd, "refclock SOCK " + socketPath + " refid WWV poll 0 dpoll -2");

    const int64_t minuteUtc = (live::realtimeNs() / kNs + 12) / 60 * 60 + 60;
    const std::string recording = daemon.dir() + "/wwv.raw";
    const int64_t fileStartNs = writeWeakRecording(minuteUtc, recording);
    const std::string home = live::homeWithSettings("{}");
    leftovers.dirs.push_back(home);
    const std::string statusPath = home + "/status.json";
    std::vector<std::string> env = server.env();
    env.insert(env.end(), {"HOME=" + home, "USERPROFILE", audioLibraryLeakOptions()});

    // Started at once, as a user starts it before the radio's audio comes:
    // it hears the idle card's silence first, 6 to 66 s of it. After such a
    // quiet start the decoder once followed WWVH's tracker on WWV alone, and
    // the time decided across minutes took that tracker's seconds.
    live::Child program(
        {kBinary, "--full-decode", "--refclock-sock", socketPath, "--status-file", statusPath},
        env);
    sleepUntilRealtime(fileStartNs);
    live::Player player(recording, kWeakRate, server.env(), 2000);
    const int64_t queryNs = minuteUtc * kNs + static_cast<int64_t>((kWeakEnd - 1.0) * 1e9);
    StatusWatch watch;
    while (live::realtimeNs() < queryNs) {
        watch.read(fileText(statusPath));
        std::this_thread::sleep_for(200ms);
    }
    const std::string sources = daemon.query("sources");
    const std::string sourcestats = daemon.query("sourcestats");
    const double queriedAt = static_cast<double>(live::realtimeNs()) / 1e9;
    program.interrupt();
    program.wait(10s);
    player.stop();
    watch.read(fileText(statusPath));

    const std::vector<LoggedSample> all =
        between(parseSampleLog(daemon.sampleLog()), "WWV", 0, 1e300);
    const double minute = static_cast<double>(minuteUtc);
    const std::string context = "chronyd:\n" + daemon.log() + "\nsources:\n" + sources +
                                "\nsourcestats:\n" + sourcestats + "\nstatus:\n" + watch.last +
                                "\ntirnwade:\n" + lastLines(program.out(), 8) + program.err() +
                                "\nplayer underruns: " + std::to_string(player.underruns());
    ASSERT_FALSE(std::isnan(watch.trustedAt)) << "the time was never trusted\n" << context;
    ASSERT_FALSE(watch.lockedByTrust)
        << "the fit of single ticks locked before the time was trusted: they feed, not the fold\n"
        << context;
    EXPECT_EQ(watch.samplesUntrusted, 0) << "samples sent before the time was trusted";
    ASSERT_FALSE(all.empty()) << context;

    // chronyd logs a sample at its tick's capture, which comes before the
    // send and the status file's write after it: the fold's newest second
    // is a second or so old when it is sent.
    const double firstAt = all.front().receivedAt;
    EXPECT_GE(firstAt, watch.trustedAt - 3.0)
        << "a sample at B+" << firstAt - minute << ", the time trusted at B+"
        << watch.trustedAt - minute;
    // About one a second while the fold alone feeds, allowing for a second
    // the fold left out and the last not yet sent. Should the fit lock later
    // (the status file tells within a minute), its ticks take over, a
    // detected one a second at most.
    const double foldedUntil = std::min(queriedAt, watch.unlockedUntil);
    const double span = foldedUntil - firstAt;
    const size_t folded = between(all, "WWV", 0, foldedUntil).size();
    EXPECT_GE(folded, 10u) << context;
    EXPECT_GE(static_cast<double>(folded), 0.8 * span - 2.0)
        << folded << " samples in the " << span << " s after the first\n"
        << context;
    if (!std::isnan(watch.lockSeenAt)) {
        std::printf("[ measured ] the fit locked by B+%.0f s\n", watch.lockSeenAt - minute);
    }

    const std::vector<std::string> source = rowOf(sources, "WWV");
    // sourcestats names the source in its first field: its row is the first.
    const std::vector<std::string> stats = csvFields(sourcestats.substr(0, sourcestats.find('\n')));
    ASSERT_GE(source.size(), 7u) << context;
    // chronyd selects the source, as its log tells a user. Its reach stays
    // sparse at one sample a second (21 or 210 octal when queried, in one
    // run 0, the source unselectable for a while after a minute and a half):
    // it takes only some of these samples in.
    EXPECT_NE(daemon.log().find("Selected source WWV"), std::string::npos) << context;
    std::printf(
        "[ measured ] trusted at B+%.1f s, first sample at B+%.1f s; %zu samples in %.0f s "
        "(%zu in all); chronyc sources: state '%s' reach %s, sourcestats: %s samples; "
        "tick SNR %s dB",
        watch.trustedAt - minute, firstAt - minute, folded, span, all.size(), source[1].c_str(),
        source[5].c_str(), stats.size() > 1 ? stats[1].c_str() : "?",
        statusField(watch.last, "tick_snr_db").c_str());
    if (player.underruns() == 0) {
        expectOnThePlayedSignal(all, player, fileStartNs, minute);
    }
    std::printf("\n");
    EXPECT_EQ(program.exitCode, 0);
    EXPECT_EQ(program.err(), "");
}

}  // namespace
