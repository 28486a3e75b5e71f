// Choosing the band against a real rigctld and its dummy radio: the sky is
// five generators running side by side, one per WWV carrier, and the audio
// heard is the one of whichever carrier rigctld says the radio is tuned to.
// The audio goes through the live mode's band policy faster than real time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decoder/wwvdecoder.h"
#include "modes/autoband.h"
#include "radio/autotune.h"
#include "radio/rigcontrol.h"
#include "rigctld_fixture.h"
#include "wwvgen.h"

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
    const auto startDecoder = [&] {
        decoder = std::make_unique<WwvDecoder>(static_cast<float>(kRate));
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
    EXPECT_TRUE(wrongFeeds.empty()) << wrongFeeds.size() << " ticks fed, the first "
                                    << wrongFeeds.front();
}

}  // namespace

#endif  // TIRNWADE_WITH_HAMLIB
