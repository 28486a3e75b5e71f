// Radio control: without Hamlib the stub that reports its absence; with it,
// the real thing against rigctld's dummy radio on a private port.
#include "radio/rigcontrol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef TIRNWADE_WITH_HAMLIB

namespace {

// Compared by content with what arrives in the slot: the std::string on the other side makes
// EXPECT_EQ compare text, not pointers.
const char* const kNoBackend = "Hamlib not available in this build";

// One way to ask for a connection. The lambdas in the table capture nothing, so they convert to
// plain function pointers and one table can serve several tests, each run getting a new
// RigControl.
struct Attempt {
    const char* name;
    bool (*run)(RigControl&);
};

const Attempt kAttempts[] = {
    {"connect default config", [](RigControl& rig) { return rig.connect(RigConfig{}); }},
    {"connect other config",
     [](RigControl& rig) {
         // The settings, even a baud of -1, must not matter: without a backend the answer is the
         // same single message as for the defaults.
         RigConfig config;
         config.model = 3073;
         config.port = "COM7";
         config.baud = -1;
         return rig.connect(config);
     }},
    {"rigctld localhost", [](RigControl& rig) { return rig.connectRigctld("localhost", 4532); }},
    {"rigctld empty host, port 0", [](RigControl& rig) { return rig.connectRigctld("", 0); }},
};

TEST(RigControl, EveryConnectionFailsWithOneMessageThroughTheSlot) {
    for (const Attempt& attempt : kAttempts) {
        SCOPED_TRACE(attempt.name);
        RigControl rig;
        std::vector<std::string> messages;
        // Set before the attempt, because the message arrives during the call and not afterwards.
        rig.m_onError = [&](const std::string& message) { messages.push_back(message); };

        EXPECT_FALSE(attempt.run(rig));
        // Must be an ASSERT: with an empty list, messages[0] below would read out of range.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], kNoBackend);
        EXPECT_EQ(messages[0].size(), 34u);
    }
}

TEST(RigControl, WithoutSlotConnectionsFailSilently) {
    for (const Attempt& attempt : kAttempts) {
        SCOPED_TRACE(attempt.name);
        testing::internal::CaptureStdout();
        // Capturing starts before the RigControl is built and ends after the inner block has
        // destroyed it, so output from constructor and destructor counts too.
        testing::internal::CaptureStderr();
        {
            RigControl rig;
            EXPECT_FALSE(attempt.run(rig));
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(RigControl, TuningFailsWithoutReportAndDisconnectIsHarmless) {
    RigControl rig;
    int calls = 0;
    rig.m_onError = [&](const std::string&) { ++calls; };

    rig.disconnect();
    rig.disconnect();
    // Here the stub differs from the Hamlib build: tuning without a radio returns false but
    // reports nothing, where the real one says "no radio connected".
    EXPECT_FALSE(rig.setFreqHz(10'000'000));
    EXPECT_FALSE(rig.setMode("AM"));
    EXPECT_EQ(calls, 0);

    // Still usable after the disconnects: the next attempt reports as usual.
    EXPECT_FALSE(rig.connectRigctld("localhost", 4532));
    EXPECT_EQ(calls, 1);
}

TEST(RigControl, NoRadioModelsAreListed) { EXPECT_TRUE(RigControl::availableRigs().empty()); }

}  // namespace

#endif  // TIRNWADE_WITH_HAMLIB

#ifdef TIRNWADE_WITH_HAMLIB

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "rigctld_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Attaches to the radio's error slot and keeps what arrives.
struct Messages {
    // The slot keeps the address of this object, so it must stay where it was built for as long as
    // the radio may report. Any slot set earlier is replaced.
    explicit Messages(RigControl& rig) {
        rig.m_onError = [this](const std::string& message) { list.push_back(message); };
    }
    std::vector<std::string> list;
};

// gtest builds a new fixture for each test, so each starts with its own server, a fresh connection
// and an empty message list.
class Rigctld : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked first, since the port is of no use if the server did not start. A failed ASSERT
        // in SetUp keeps gtest from running the test body.
        ASSERT_EQ(server.error, "");
        ASSERT_TRUE(rig.connectRigctld("127.0.0.1", server.port))
            << testing::PrintToString(messages.list);
    }
    rigctld::Server server;
    RigControl rig;
    // Declared after rig because members are built in declaration order and this one writes to
    // rig's slot. It is in place before SetUp connects, so a failed connection can be printed
    // there.
    Messages messages{rig};
};

TEST_F(Rigctld, ModeAndFrequencyReachTheRadio) {
    struct Case {
        const char* mode;
        int64_t hz;
        const char* radioMode;
    };
    // Each row changes both mode and frequency from the row before, so a command that never
    // arrived cannot pass on old values. The "lsb" row shows that case does not matter.
    const Case cases[] = {
        {"AM", 10'000'000, "AM"}, {"USB", 9'999'500, "USB"}, {"lsb", 5'000'000, "LSB"},
        {"CW", 15'000'000, "CW"}, {"FM", 20'000'000, "FM"},  {"AM", 2'500'000, "AM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_TRUE(rig.setMode(c.mode));
        EXPECT_TRUE(rig.setFreqHz(c.hz));
        // Asks the server directly instead of trusting the return values: after 9'999'500 it must
        // answer "9999500".
        EXPECT_EQ(server.ask("f"), std::to_string(c.hz));
        EXPECT_EQ(server.ask("m"), c.radioMode);
    }
    EXPECT_EQ(messages.list, std::vector<std::string>{});
}

// Hamlib remembers what it last wrote and, unless told otherwise, skips
// writing a frequency it believes the radio already has.
TEST_F(Rigctld, TuningAgainAfterAnotherClientRetunedReachesTheRadio) {
    ASSERT_TRUE(rig.setMode("AM"));
    ASSERT_TRUE(rig.setFreqHz(10'000'000));
    server.ask("F 5000000");
    server.ask("M USB 0");
    // Makes sure the other client's change took effect. Otherwise the radio would still be at
    // 10000000 and the check below would pass without anything being written.
    ASSERT_EQ(server.ask("f"), "5000000");

    EXPECT_TRUE(rig.setMode("AM"));
    EXPECT_TRUE(rig.setFreqHz(10'000'000));
    EXPECT_EQ(server.ask("f"), "10000000");
    EXPECT_EQ(server.ask("m"), "AM");
}

// rigctld closes a connection now and then, on a busy machine or when it is
// restarted: the next command connects again and reaches the radio.
TEST_F(Rigctld, ACommandAfterTheConnectionWasDroppedReachesTheRadio) {
    ASSERT_TRUE(rig.setFreqHz(10'000'000));
    server.stop();
    // Takes over the same port, since rig is not told of a new address. The frequency set next
    // differs from the one before the stop, so the answer shows that the new server received it.
    const rigctld::Server again(server.port);
    ASSERT_EQ(again.error, "");
    EXPECT_TRUE(rig.setFreqHz(5'000'000));
    EXPECT_TRUE(rig.setMode("USB"));
    EXPECT_EQ(again.ask("f"), "5000000");
    EXPECT_EQ(again.ask("m"), "USB");
    // Reconnecting is not an error: the slot hears nothing of the dropped connection.
    EXPECT_EQ(messages.list, std::vector<std::string>{});
}

TEST_F(Rigctld, AnUnknownModeIsReportedAndLeavesTheRadioAlone) {
    ASSERT_TRUE(rig.setMode("USB"));
    // A made-up name, an empty one, and two valid names joined by a space, which must not pass as
    // a match on its first part.
    for (const char* mode : {"XYZ", "", "AM USB"}) {
        SCOPED_TRACE(mode);
        // The list is shared by the whole test, so it is emptied to compare one message per mode.
        messages.list.clear();
        EXPECT_FALSE(rig.setMode(mode));
        EXPECT_EQ(messages.list, std::vector<std::string>{"unknown mode '" + std::string(mode) +
                                                          "' (AM, USB, LSB, CW, FM, ...)"});
    }
    EXPECT_EQ(server.ask("m"), "USB");
}

TEST_F(Rigctld, AfterDisconnectTuningFailsAndSaysSoUntilTheNextConnection) {
    rig.disconnect();
    rig.disconnect();
    EXPECT_FALSE(rig.setFreqHz(10'000'000));
    EXPECT_FALSE(rig.setMode("AM"));
    // One message for each tuning call and none for the two disconnects. Unlike a dropped
    // connection, a requested disconnect is not undone by the next command.
    EXPECT_EQ(messages.list,
              (std::vector<std::string>{"no radio connected", "no radio connected"}));

    ASSERT_TRUE(rig.connectRigctld("localhost", server.port));  // ::1 first, where nobody listens
    EXPECT_TRUE(rig.setFreqHz(7'000'000));
    EXPECT_EQ(server.ask("f"), "7000000");
    // Still the two from before: the failed try on ::1 is not reported once another address of
    // localhost answers.
    EXPECT_EQ(messages.list.size(), 2u);
}

// Each failure costs at most a few seconds, however the other end behaves,
// and arrives once with the reason.
TEST(RigctldUnreachable, EveryFailureIsQuickAndSaysWhy) {
    const rigctld::SilentServer silent(false), busy(true);
    const rigctld::HangingUpServer hangingUp;
    const int dead = rigctld::deadPort();
    const std::string at = "rigctld at 127.0.0.1:";
    struct Case {
        std::string host;
        int port;
        std::string message;
    };
    // Ports are chosen at run time, so the messages are put together here. The last row is above
    // 65535, the highest TCP port; cut to 16 bits it would become 4464, so it has to be refused
    // and reported as given.
    const Case cases[] = {
        {"127.0.0.1", dead, at + std::to_string(dead) + ": Connection refused"},
        {"127.0.0.1", silent.port, at + std::to_string(silent.port) + ": Communication timed out"},
        {"127.0.0.1", busy.port, at + std::to_string(busy.port) + ": no answer within 2 s"},
        {"127.0.0.1", hangingUp.port, at + std::to_string(hangingUp.port) + ": IO error"},
        {"", 4532, "rigctld at :4532: no such address"},
        {"127.0.0.1", 0, at + "0: no such address"},
        {"127.0.0.1", 70000, at + "70000: no such address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RigControl rig;
        Messages messages(rig);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(rig.connectRigctld(c.host, c.port));
        // Well above the 2 s named in one of the messages, which leaves room for a slow machine.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(messages.list, std::vector<std::string>{c.message});
        // A failed connection leaves nothing to tune. This comes after the list is compared
        // because it may add a message of its own.
        EXPECT_FALSE(rig.setFreqHz(10'000'000));
    }
}

TEST(SerialRadio, TheDummyModelTunesAndBadSettingsAreReportedWithHamlibsReason) {
    struct Case {
        const char* name;
        RigConfig config;
        const char* message;  // empty: connects
    };
    RigConfig unknownModel;
    unknownModel.model = 999999;
    // An Icom IC-7300 on a port that does not exist, with some settings changed.
    const auto icom = [](void (*change)(RigConfig&)) {
        RigConfig config;
        config.model = 3073;
        config.port = "/nonexistent/ttyUSB9";
        change(config);
        return config;
    };
    const RigConfig asItComes = icom([](RigConfig&) {});
    const RigConfig everyCode = icom([](RigConfig& c) {  // all accepted: only the port fails
        c.baud = 19200;
        c.parity = 4;
        c.handshake = 1;
        c.dtrState = 1;
        c.rtsState = 2;
    });
    const RigConfig rtsWithHardwareHandshake = icom([](RigConfig& c) {
        c.handshake = 2;  // RTS belongs to the handshake then
        c.rtsState = 1;
    });
    // A value refused on its own is reported with the setting's name and the value, as in
    // "serial_parity 9"; the clash of RTS and handshake above names no setting.
    const RigConfig badParity = icom([](RigConfig& c) { c.parity = 9; });
    const RigConfig badHandshake = icom([](RigConfig& c) { c.handshake = -1; });
    const Case cases[] = {
        {"dummy radio", RigConfig{}, ""},
        {"unknown model", unknownModel,
         "unknown radio model 999999 (tirnwade --list-rigs lists them)"},
        {"no such port", asItComes, "model 3073 on /nonexistent/ttyUSB9: IO error"},
        {"other codes", everyCode, "model 3073 on /nonexistent/ttyUSB9: IO error"},
        {"RTS and hardware handshake", rtsWithHardwareHandshake,
         "model 3073 on /nonexistent/ttyUSB9: Invalid configuration"},
        {"parity code", badParity,
         "model 3073 on /nonexistent/ttyUSB9: serial_parity 9: Invalid parameter"},
        {"handshake code", badHandshake,
         "model 3073 on /nonexistent/ttyUSB9: serial_handshake -1: Invalid parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigControl rig;
        Messages messages(rig);
        const bool connects = *c.message == '\0';
        EXPECT_EQ(rig.connect(c.config), connects);
        EXPECT_EQ(rig.setMode("USB"), connects);
        EXPECT_EQ(rig.setFreqHz(9'999'500), connects);
        std::vector<std::string> expected;
        // A failed connect gives its reason, then setMode and setFreqHz add one line each, three
        // in all. For the dummy radio the list stays empty.
        if (!connects) expected = {c.message, "no radio connected", "no radio connected"};
        EXPECT_EQ(messages.list, expected);
    }
}

// Hamlib talks a lot on standard error unless told not to.
TEST(RigControlQuiet, FailuresWithoutSlotAndTheListingPrintNothing) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        RigControl rig;
        RigConfig config;
        config.model = 3073;
        config.port = "/nonexistent/ttyUSB9";
        EXPECT_FALSE(rig.connect(config));
        EXPECT_FALSE(rig.connectRigctld("127.0.0.1", rigctld::deadPort()));
        EXPECT_FALSE(RigControl::availableRigs().empty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RigModels, HamlibsModelsInNumberOrder) {
    const std::vector<std::string> rigs = RigControl::availableRigs();
    // Guards the fixed indexes below as well as checking that the full list is there.
    ASSERT_GT(rigs.size(), 200u);
    // The number is right-aligned in five columns, then two spaces and the name: four spaces
    // before 1, one before 3073.
    EXPECT_EQ(rigs[0], "    1  Hamlib Dummy");
    EXPECT_EQ(rigs[1], "    2  Hamlib NET rigctl");
    EXPECT_NE(std::find(rigs.begin(), rigs.end(), " 3073  Icom IC-7300"), rigs.end());
    EXPECT_TRUE(
        std::is_sorted(rigs.begin(), rigs.end(), [](const std::string& a, const std::string& b) {
            // atoi skips the leading spaces and stops after the digits, so "    2  Hamlib NET
            // rigctl" compares as 2.
            return std::atoi(a.c_str()) < std::atoi(b.c_str());
        }));
}

}  // namespace

#endif  // TIRNWADE_WITH_HAMLIB
