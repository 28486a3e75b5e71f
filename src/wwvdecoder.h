// WWV time-code decoder: 1 kHz second ticks, 100 Hz pulse-width symbols and
// the 60-second BCD minute frame, from a stream of mono float samples.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

// One decoded minute frame. All zero (and not valid) by default.
struct WwvTime {
    int minute = 0;
    int hour = 0;
    int dayOfYear = 0;
    int year = 0;  // two digits, century 2000
    double dut1 = 0.0;
    int dst = 0;
    bool leapSecond = false;
    bool valid = false;
    int confidence = 0;
};

// Decaying votes for one decimal digit of the time code.
struct DigitTracker {
    float votes[10] = {};
    int value = -1;
    int stableCount = 0;
};

// The one display rule for a digit: shown once it has held for three updates.
char digitChar(const DigitTracker& tracker);

class WwvDecoder {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;

    explicit WwvDecoder(float sampleRate);
    ~WwvDecoder();
    WwvDecoder(const WwvDecoder&) = delete;
    WwvDecoder& operator=(const WwvDecoder&) = delete;

    void pushSamples(const float* samples, int count);
    void setIqOffset(float hz);
    void setAudioLatency(double seconds);

    long long currentUtc() const;
    SystemTime currentUtcPoint() const;
    WwvTime lastFrame() const;
    int digitFieldsConverged() const;

    static float goertzel(const float* x, int n, float freq, float sampleRate);
    static std::complex<float> goertzelComplex(const float* x, int n, float freq,
                                               float sampleRate);
    // goertzel() at two frequencies over the same samples, in one pass.
    static void goertzelPair(const float* x, int n, float freqA, float freqB, float sampleRate,
                             float& powerA, float& powerB);

    // Signal path and frame side; public so that the stages can be driven and
    // inspected one at a time.
    void processBlock(const float* block);
    void onWindowClose(SteadyTime secondStart);
    void appendBit(int value, SteadyTime t);
    bool trySyncAndDecode();
    bool decodeFrame(int offset);

    float m_sampleRate;
    int m_blockSize;
    std::vector<float> m_block;
    int m_blockFill;
    int m_blockCount;
    float m_tickLevel;
    float m_tickFloor;
    int m_lastTickBlock;
    SteadyTime m_lastTickTime;
    float m_signalQuality;
    float m_subFloor;
    float m_tickProfile[100];
    int m_timeoutHistory[3];
    int m_timeoutHead;
    int m_tickTimeout;
    std::vector<float> m_winEarly;
    std::vector<float> m_winMid;
    std::vector<float> m_winLate;
    std::vector<float> m_winQuiet;
    int m_fillEarly;
    int m_fillMid;
    int m_fillLate;
    int m_fillQuiet;
    float m_quietLevel;
    int m_bits[120];
    SteadyTime m_bitTimes[120];
    int m_bitHead;
    int m_bitCount;
    WwvTime m_lastFrame;
    SteadyTime m_timeBase;
    SteadyTime m_frameTime;
    bool m_haveFrame;
    SteadyTime m_refFrameTime;
    long long m_refFrameUtc;  // UTC of the reference frame's minute
    int m_consecutive;
    bool m_checkSystemClock;
    int m_minCallbackConfidence;
    DigitTracker m_digits[9];
    std::function<void(const WwvTime&)> m_onFrame;
    std::function<void(int value, int widthMs)> m_onBit;
    std::function<void(SteadyTime)> m_onTick;
    float m_tickFreq;
    float m_subFreq;

private:
    SteadyTime blockTime(int blockNumber) const;
    void updateLevels(const float* block, int blockNumber, float& tickPower, float& subPower);
    void acceptTick(int blockNumber, int slot);
    int timeoutEstimate(int slot) const;
    void dispatchWindows(const float* block, int s);
    void updateQuietLevel();
    void measureWindows(float& early, float& middle, float& late) const;
    void recordSymbol(int value, int widthMs, SteadyTime secondStart);
    void emitBit(int value, int widthMs);
    void updateDigitTrackers(const int digits[9]);
    int updateConsecutive(SteadyTime frameTime, long long frameUtc);
    void startRun(SteadyTime frameTime, long long frameUtc);
    long long elapsedSinceFrameNs() const;
};
