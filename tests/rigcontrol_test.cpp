#include "rigcontrol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const kNoBackend = "Hamlib not available in this build";

struct Attempt {
    const char* name;
    bool (*run)(RigControl&);
};

const Attempt kAttempts[] = {
    {"connect default config", [](RigControl& rig) { return rig.connect(RigConfig{}); }},
    {"connect other config",
     [](RigControl& rig) {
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
        rig.m_onError = [&](const std::string& message) { messages.push_back(message); };

        EXPECT_FALSE(attempt.run(rig));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], kNoBackend);
        EXPECT_EQ(messages[0].size(), 34u);
    }
}

TEST(RigControl, WithoutSlotConnectionsFailSilently) {
    for (const Attempt& attempt : kAttempts) {
        SCOPED_TRACE(attempt.name);
        testing::internal::CaptureStdout();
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
    EXPECT_FALSE(rig.setFreqHz(10'000'000));
    EXPECT_FALSE(rig.setMode("AM"));
    EXPECT_EQ(calls, 0);

    // Still usable after the disconnects: the next attempt reports as usual.
    EXPECT_FALSE(rig.connectRigctld("localhost", 4532));
    EXPECT_EQ(calls, 1);
}

TEST(RigControl, NoRadioModelsAreListed) { EXPECT_TRUE(RigControl::availableRigs().empty()); }

}  // namespace
