// espeak-ng writes a 16-bit mono WAV to its standard output; when it streams,
// the data chunk's size is a placeholder, so the data runs to the end of
// the output.
#include "voice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "child_output.h"

namespace wwvgen {

namespace {

uint32_t readLe(const std::string& s, size_t pos, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

// A Hamming-windowed Hilbert transformer (taps 2 / (pi n) at odd n); 129
// taps at espeak-ng's 22050 Hz keep it flat over the voice's band.
std::vector<float> hilbert(const std::vector<float>& x) {
    constexpr int kHalf = 64;
    constexpr double kPi = 3.141592653589793;
    double taps[kHalf + 1] = {};
    for (int n = 1; n <= kHalf; n += 2)
        taps[n] = 2.0 / (kPi * n) * (0.54 + 0.46 * std::cos(kPi * n / (kHalf + 1)));
    const int64_t size = static_cast<int64_t>(x.size());
    std::vector<float> y(x.size());
    for (int64_t i = 0; i < size; ++i) {
        double sum = 0;
        for (int n = 1; n <= kHalf; n += 2) {
            const double ahead = i - n >= 0 ? x[i - n] : 0.0;
            const double behind = i + n < size ? x[i + n] : 0.0;
            sum += taps[n] * (ahead - behind);
        }
        y[i] = static_cast<float>(sum);
    }
    return y;
}

bool parseWav(const std::string& wav, Speech& speech, std::string& error) {
    error = "espeak-ng wrote no 16-bit mono WAV";
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
        return false;
    size_t pos = 12;
    bool haveFormat = false;
    while (pos + 8 <= wav.size()) {
        const std::string id = wav.substr(pos, 4);
        const size_t size = readLe(wav, pos + 4, 4);
        pos += 8;
        if (id == "fmt " && size >= 16 && pos + 16 <= wav.size()) {
            if (readLe(wav, pos, 2) != 1 || readLe(wav, pos + 2, 2) != 1 ||
                readLe(wav, pos + 14, 2) != 16)
                return false;
            speech.rate = readLe(wav, pos + 4, 4);
            haveFormat = speech.rate > 0;
        } else if (id == "data" && haveFormat) {
            const size_t end = pos + std::min(size, wav.size() - pos);
            speech.samples.clear();
            for (size_t p = pos; p + 1 < end; p += 2)
                speech.samples.push_back(static_cast<int16_t>(readLe(wav, p, 2)));
            float peak = 0;
            for (float v : speech.samples) peak = std::max(peak, std::fabs(v));
            if (peak == 0) return false;
            for (float& v : speech.samples) v /= peak;
            speech.quadrature = hilbert(speech.samples);
            return true;
        }
        pos += size + (size & 1);
    }
    return false;
}

}  // namespace

bool speak(const std::string& program, const std::string& voice, const std::string& text,
           Speech& speech, std::string& error) {
    std::string wav;
    if (!runForOutput({program, "-v", voice, "--stdout", text}, wav, error)) {
        error += " to speak '" + text + "'";
        return false;
    }
    return parseWav(wav, speech, error);
}

// Tests render the same minutes again and again; a long recording needs each
// text only for its minute. The lock is held while espeak-ng runs, so that
// two generators never speak the same text twice.
std::shared_ptr<const Speech> sharedSpeech(const std::string& program, const std::string& voice,
                                           const std::string& text, std::string& error) {
    constexpr size_t kKept = 48;
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const Speech>> kept;
    static std::deque<std::string> order;  // oldest first
    const std::string key = program + '\n' + voice + '\n' + text;
    std::lock_guard<std::mutex> guard(lock);
    const auto it = kept.find(key);
    if (it != kept.end()) return it->second;
    auto speech = std::make_shared<Speech>();
    if (!speak(program, voice, text, *speech, error)) return nullptr;
    if (order.size() >= kKept) {
        kept.erase(order.front());
        order.pop_front();
    }
    order.push_back(key);
    kept.emplace(key, speech);
    return speech;
}

std::string announcement(int hour, int minute) {
    return "At the tone, " + std::to_string(hour) + (hour == 1 ? " hour, " : " hours, ") +
           std::to_string(minute) + (minute == 1 ? " minute" : " minutes") +
           " Coordinated Universal Time";
}

}  // namespace wwvgen
