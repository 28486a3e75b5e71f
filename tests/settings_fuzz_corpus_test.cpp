// Replays the settings fuzzer's corpus, so that every build (the sanitizer
// build included) runs the inputs that once found new paths in the reader.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(SettingsFuzzCorpus, EveryInputSurvivesAndReadsBackAfterWriting) {
    const fs::path corpus = fs::path(TIRNWADE_SOURCE_DIR) / "fuzz" / "corpus";
    int replayed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();

        Settings first;
        first.loadFromText(content.str());
        const std::string written = first.toText();
        Settings second;
        second.rigPort = "not the value read";
        second.loadFromText(written);
        EXPECT_EQ(second.toText(), written);
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
