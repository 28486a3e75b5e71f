// Audio without any noise: does every minute still decode? Runs the whole
// grid of noise-free recordings the generator makes (8, 16 and 48 kHz;
// 32-bit floats and 16-bit samples; the classic and the NIST layout, each
// with the time code alone and with every other sound of the broadcast; WWV
// and WWVH) and scores the frames against the generator's truth. One line
// per recording, the worst case last. tests/noise_free_test.cpp keeps a
// subset.
//
//   noise_free_grid [--minutes M] [--via-file]
//
// In memory, 16-bit samples are rounded as a WAV file holds them and read
// back as the file modes read them. --via-file writes every recording as a
// WAV file instead and reads it through the file modes' own input (ffmpeg
// resamples every rate but 48 kHz to 48 kHz), as `tirnwade --file` would.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/fileinput.h"
#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

constexpr int64_t kStartUtcMs = 1797249596000;  // 2026-12-14 11:59:56 UTC

struct Case {
    int rate;
    bool sixteenBits;
    frames::LayoutId layout;
    bool broadcast;  // every sound of the broadcast, not the time code alone
    wwvgen::Station station;
};

std::string nameOf(const Case& c) {
    std::string s = std::to_string(c.rate / 1000) + " kHz ";
    s += c.sixteenBits ? "16-bit " : "float  ";
    s += c.layout == frames::LayoutId::Nist ? "NIST    " : "classic ";
    s += c.broadcast ? "broadcast " : "code only ";
    s += c.station == wwvgen::Station::Wwvh ? "WWVH" : "WWV ";
    return s;
}

wwvgen::Config configOf(const Case& c, int minutes) {
    wwvgen::Config cfg;
    cfg.sampleRate = c.rate;
    cfg.durationSeconds = 60.0 * minutes + 10.0;
    cfg.startUtcMs = kStartUtcMs;
    cfg.station = c.station;
    cfg.layout = c.layout;
    if (c.broadcast && c.layout == frames::LayoutId::Nist) {
        cfg.enableNistBroadcast(c.station);
    } else if (c.broadcast) {
        cfg.enableRealBroadcast();
    }
    return cfg;
}

struct Score {
    int whole = 0;    // minutes sent whole
    int decoded = 0;  // of them, decoded at least once
    int stray = 0;    // frames of a minute not sent
    int missing() const { return whole - decoded; }
};

// The recording in memory, as the decoder would read it from a file.
std::vector<float> audioInMemory(const Case& c, const wwvgen::Config& cfg, wwvgen::Truth& truth,
                                 int& rate) {
    std::vector<float> audio = wwvgen::generate(cfg, &truth);
    if (c.sixteenBits) {
        for (float& v : audio) {
            v = static_cast<float>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
        }
    }
    rate = c.rate;
    return audio;
}

// The recording written and read back through the file modes' input.
std::vector<float> audioViaFile(const Case& c, const wwvgen::Config& cfg, wwvgen::Truth& truth,
                                int& rate) {
    char pattern[] = "/tmp/tirnwade-quiet-XXXXXX";
    const char* dir = mkdtemp(pattern);
    std::vector<float> audio;
    if (dir == nullptr) return audio;
    const std::string path = std::string(dir) + "/quiet.wav";
    std::string error;
    wwvgen::generate(cfg, &truth);  // for its truth alone
    const wwvgen::Format format = c.sixteenBits ? wwvgen::Format::Wav16 : wwvgen::Format::WavFloat;
    if (wwvgen::writeRecording(cfg, path, format, "", error)) {
        RecordingInput input;
        if (input.open(path, error)) {
            float buffer[4096];
            for (int n; (n = input.readSamples(buffer, 4096)) > 0;) {
                audio.insert(audio.end(), buffer, buffer + n);
            }
        }
    }
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    std::remove(path.c_str());
    rmdir(dir);
    rate = kFileSampleRate;
    return audio;
}

Score decode(const std::vector<float>& audio, int rate, const wwvgen::Truth& truth,
             int recordedRate) {
    std::map<long long, bool> sent;
    Score score;
    const double seconds = static_cast<double>(audio.size()) / rate;
    for (const wwvgen::FrameTruth& f : truth.frames) {
        sent[f.minuteUtcSeconds] = false;
        score.whole += f.samplePosition / recordedRate + 60.0 <= seconds;
    }
    WwvDecoder decoder(static_cast<float>(rate), DecoderOptions{false, 1});
    decoder.m_onFrame = [&](const WwvTime& t) {
        const long long minute = minuteUnixSeconds(t.minute, t.hour, t.dayOfYear, t.year);
        const auto it = sent.find(minute);
        if (it == sent.end()) {
            ++score.stray;
            return;
        }
        if (!it->second) ++score.decoded;
        it->second = true;
    };
    for (size_t i = 0; i < audio.size(); i += 512) {
        const size_t n = std::min<size_t>(512, audio.size() - i);
        decoder.pushSamples(audio.data() + i, static_cast<int>(n));
    }
    return score;
}

std::vector<Case> grid() {
    std::vector<Case> cases;
    for (int rate : {8000, 16000, 48000}) {
        for (bool sixteenBits : {true, false}) {
            for (frames::LayoutId layout : {frames::LayoutId::Classic, frames::LayoutId::Nist}) {
                for (bool broadcast : {false, true}) {
                    for (wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
                        cases.push_back({rate, sixteenBits, layout, broadcast, station});
                    }
                }
            }
        }
    }
    return cases;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 6;
    bool viaFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc) {
            minutes = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--via-file") {
            viaFile = true;
        } else {
            std::fprintf(stderr, "usage: noise_free_grid [--minutes M] [--via-file]\n");
            return 2;
        }
    }
    std::string worstName;
    Score worst;
    bool first = true;
    for (const Case& c : grid()) {
        const wwvgen::Config cfg = configOf(c, minutes);
        wwvgen::Truth truth;
        int rate = 0;
        const std::vector<float> audio =
            viaFile ? audioViaFile(c, cfg, truth, rate) : audioInMemory(c, cfg, truth, rate);
        const Score s = decode(audio, rate, truth, c.rate);
        const std::string name = nameOf(c);
        std::printf("%s  minutes %d of %d, stray frames %d\n", name.c_str(), s.decoded, s.whole,
                    s.stray);
        const bool worse = s.missing() > worst.missing() ||
                           (s.missing() == worst.missing() && s.stray > worst.stray);
        if (first || worse) worst = s, worstName = name;
        first = false;
    }
    std::printf("worst: %s  minutes %d of %d, stray frames %d\n", worstName.c_str(), worst.decoded,
                worst.whole, worst.stray);
    return worst.missing() > 0 || worst.stray > 0 ? 1 : 0;
}
