// Choosing the band against a real rigctld and its dummy radio: the sky is
// five generators running side by side, one per WWV carrier, and the audio
// heard is the one of whichever carrier rigctld says the radio is tuned to.
// The audio goes through the live mode's band policy faster than real time,
// each band's decoder taking over the decision across minutes of the last.
// And the full-decode clock setting behind the band's gate, in a child
// through the clock shim.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "clockshim_env.h"
#include "decoder/wwvdecoder.h"
#include "modes/fulldecode.h"
#include "output/status_sinks.h"
#include "modes/autoband.h"
#include "radio/autotune.h"
#include "radio/rigcontrol.h"
#include "rigctld_fixture.h"
#include "decoder_seam.h"
#include "wwvgen.h"

namespace {

// ---- child side: one trusted frame refreshed behind a shut or open gate --

const char* const kGateChild = "TIRNWADE_BAND_GATE_CHILD";

int refreshBehindTheGate(bool open) {
    Settings settings;
    settings.setSystemClock = true;
    settings.minConfidence = 1;
    const std::unique_ptr<StatusSink> sink = consoleSink(consoleOfStdout());
    FullDecodeDisplay display(settings, *sink);
    display.setBand([open] {
        return autotune::BandView{5000, "5 MHz (best of 5: tick 18 dB)", open};
    });
    DecoderStatus status;
    status.utc = 1797252959;  // 2026-12-14 12:55:59 UTC
    status.frame.valid = true;
    status.frame.confidence = 1;
    status.frame.minute = 55;
    status.frame.hour = 12;
    status.frame.dayOfYear = 348;
    status.frame.year = 26;
    status.quality = 0.5f;
    const std::chrono::system_clock::time_point decoded{std::chrono::seconds(status.utc)};
    for (int i = 0; i < 3; ++i) display.refresh(status, [decoded](bool) { return decoded; });
    display.finish();
    return 0;
}

// Runs before main, so the child does its refreshes without the tests.
struct GateChild {
    GateChild() {
        const char* gate = std::getenv(kGateChild);
        if (gate == nullptr) return;
        const int code = clockshim::holdsClockRight() ? 3 : refreshBehindTheGate(gate[0] == 'o');
        std::fflush(stdout);
        std::_Exit(code);
    }
} g_gateChild;

std::string selfPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

// ---- parent side ----------------------------------------------------------

TEST(AutoBand, TheClockIsSetOnlyThroughAnOpenGateAndTheLogLineNamesTheBand) {
    for (const char* gate : {"shut", "open"}) {
        SCOPED_TRACE(gate);
        clockshim::Options options;
        options.env = {std::string(kGateChild) + "=" + gate};
        const clockshim::Run run = clockshim::runWithClockShim({selfPath()}, options);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.clockSets.size(), gate[0] == 'o' ? 1u : 0u);
        EXPECT_NE(run.out.find("  band 5 MHz (best of 5: tick 18 dB)\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("clock set") != std::string::npos, gate[0] == 'o') << run.out;
    }
}

}  // namespace

#ifdef TIRNWADE_WITH_HAMLIB

namespace {

constexpr int kRate = 8000;
constexpr double kSeconds = 660;
constexpr double kFadeAt = 270;  // the strong band is gone from here on
constexpr int kPiece = 400;      // 50 ms, a live buffer or so
// Ask the radio where it is at each move and this often besides.
constexpr int kAskEveryPieces = 200;

// The noise for a tick SNR at 8000 Hz (docs/sensitivity.md).
float sigmaFor(double snrDb) {
    return static_cast<float>(std::sqrt(0.125 / std::pow(10.0, snrDb / 10.0) * 40.0));
}

// 10 MHz strong until it fades out, 5 MHz weak, the others noise alone.
wwvgen::Config bandSky(int64_t khz) {
    wwvgen::Config cfg;
    cfg.sampleRate = kRate;
    cfg.durationSeconds = kSeconds + 5;
    cfg.seed = static_cast<uint64_t>(khz);
    if (khz == 10000) {
        cfg.noiseRms = sigmaFor(26);
        cfg.dropouts = {{kFadeAt, kSeconds}};
    } else if (khz == 5000) {
        cfg.noiseRms = sigmaFor(8);
    } else {
        cfg.noiseRms = sigmaFor(8);
        cfg.dropouts = {{0, kSeconds + 5}};
    }
    return cfg;
}

bool carriesTicks(int64_t khz, double second) {
    return khz == 5000 || (khz == 10000 && second < kFadeAt);
}

struct Move {
    double second;
    int64_t khz;  // as rigctld reports it
};

TEST(AutoBand, FindsTheStrongBandMovesWhenItFadesAndFeedsOnlyFromALockedBand) {
    const rigctld::Server server;
    ASSERT_EQ(server.error, "");
    RigControl rig;
    std::string error;
    rig.m_onError = [&error](const std::string& e) { error = e; };
    ASSERT_TRUE(rig.connectRigctld("127.0.0.1", server.port)) << error;

    std::vector<std::unique_ptr<wwvgen::Generator>> sky;
    for (int64_t khz : autotune::kBandsKhz) {
        sky.push_back(std::make_unique<wwvgen::Generator>(bandSky(khz)));
    }
    AutoBand band(rig, "AM", 0, kRate, 10000);
    band.begin();

    int64_t playedKhz = 0;
    double second = 0;
    int fedTicks = 0;
    std::vector<std::string> wrongFeeds;
    std::unique_ptr<WwvDecoder> decoder;
    int64_t origin = 0;  // the decoder's sample 0 in the stream
    const auto startDecoder = [&] {
        auto next = std::make_unique<WwvDecoder>(static_cast<float>(kRate));
        if (decoder) {
            next->carryDecisionFrom(*decoder);
            origin += decoder->samplesPushed();
        }
        decoder = std::move(next);
        // As the live mode gates its ticks to the time daemon.
        decoder->m_onTick = [&](double) {
            if (!band.mayFeed()) return;
            ++fedTicks;
            if (!carriesTicks(playedKhz, second) || !decoder->secondsPhase().locked()) {
                wrongFeeds.push_back(std::to_string(playedKhz) + " kHz at " +
                                     std::to_string(second) + " s");
            }
        };
    };
    startDecoder();
    std::vector<Move> moves;
    const auto askRadio = [&] { playedKhz = std::atoll(server.ask("f").c_str()) / 1000; };
    askRadio();
    moves.push_back({0, playedKhz});

    std::vector<float> piece(kPiece);
    for (int n = 0; second < kSeconds; ++n) {
        for (size_t i = 0; i < sky.size(); ++i) {
            sky[i]->render(piece.data(), piece.size());
            if (autotune::kBandsKhz[i] == playedKhz) decoder->pushSamples(piece.data(), kPiece);
        }
        second += static_cast<double>(kPiece) / kRate;
        const bool moved = band.afterAudio(kPiece, *decoder);
        if (moved) {
            band.tune();
            startDecoder();
        }
        if (moved || n % kAskEveryPieces == 0) askRadio();
        if (moved) moves.push_back({second, playedKhz});
        ASSERT_EQ(playedKhz, band.bandKhz()) << "at " << second << " s";
    }

    std::string trail;
    for (const Move& m : moves) {
        trail += std::to_string(m.khz) + "@" + std::to_string(m.second) + " ";
    }
    SCOPED_TRACE(trail);
    // The first survey: every band in turn, then 10 MHz.
    ASSERT_GE(moves.size(), 7u);
    for (int i = 0; i < autotune::kBands; ++i) EXPECT_EQ(moves[i].khz, autotune::kBandsKhz[i]);
    EXPECT_EQ(moves[5].khz, 10000);
    EXPECT_NEAR(moves[5].second, 150, 0.1);
    // Gone at 270 s: weak for 3 minutes from when its lock and SNR show it
    // (some 35 s: the tick SNR spans ten seconds, the lock holds through a
    // short fade), and off to a new survey, which ends on the weak band.
    EXPECT_EQ(moves[6].khz, 2500);
    EXPECT_GT(moves[6].second, kFadeAt + autotune::kWeakSeconds);
    EXPECT_LT(moves[6].second, kFadeAt + autotune::kWeakSeconds + 60);
    EXPECT_EQ(band.bandKhz(), 5000) << band.note();
    EXPECT_GT(fedTicks, 60);
    // The time decided across minutes went on from band to band: the last
    // band's decoder, its phase locked, weighs its own seconds after those
    // heard on 5 and 10 MHz before, and the time they decide is the true one.
    const TimeDecision d = decoder->decideAcrossMinutes();
    ASSERT_TRUE(decoder->secondsPhase().locked());
    EXPECT_GT(DecoderSeam::minutes(*decoder).secondsHeard(),
              decoder->samplesPushed() / kRate + 300);
    ASSERT_TRUE(d.found);
    const int64_t streamStartUtc = wwvgen::Config{}.startUtcMs / 1000;
    const double stampedAt = static_cast<double>(origin + d.startSample) / kRate - 0.01;
    EXPECT_EQ(d.minuteUtc, std::llround(streamStartUtc + stampedAt));
    EXPECT_TRUE(wrongFeeds.empty()) << wrongFeeds.size() << " ticks fed, the first "
                                    << wrongFeeds.front();
}

}  // namespace

#endif  // TIRNWADE_WITH_HAMLIB
