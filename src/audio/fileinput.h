// Audio files as the file modes read them: an ffmpeg child decodes the file
// and writes raw samples, 32-bit float, 48000 per second, one channel, to a
// pipe that we read. A WAV file that holds that stream already is read
// directly instead (wavfile.h), with the same samples.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/childprocess.h"
#include "audio/wavfile.h"

constexpr int kFileSampleRate = 48000;

// The exact argument vector ffmpeg is started with; the path is one argument,
// unchanged.
std::vector<std::string> ffmpegArguments(const std::string& path);

// What the input holds when it does not say so itself, and whether its two
// channels are I and Q.
struct InputFormat {
    std::string rawFormat;  // ffmpeg's name (s16le, u8, ...); empty: the input has a header
    int rawRate = 0;
    int rawChannels = 0;
    bool iq = false;
};

// A raw input's format goes before the input; I/Q comes out as a WAV stream
// of 32-bit float pairs at the input's own rate, whose header tells the rate.
// "-" is standard input.
std::vector<std::string> ffmpegArguments(const std::string& path, const InputFormat& format);

// As platform::inputIsLive, and standard input ("-") when it is a pipe or a
// device rather than a redirected file.
bool inputHeardLive(const std::string& path);

// The channels of a recording as its WAV header or ffprobe tells them; 0 when
// unknown (a stream, a pipe, no ffprobe). Nothing is read from a FIFO.
int channelsOfRecording(const std::string& path);

class RecordingInput {
public:
    // Asked when a signal interrupts a read that is waiting for ffmpeg; true
    // ends that read early, so a stop request need not wait for more audio.
    // Only signals whose handler was installed without SA_RESTART interrupt
    // the wait.
    std::function<bool()> m_stopRequested;

    // Starts ffmpeg on the file, or opens a plain 48 kHz mono WAV file to be
    // read directly. False, with the reason, when ffmpeg could not be
    // started, or when the path holds a double quote (nothing is opened
    // then). A missing or undecodable file still opens: ffmpeg ends at once
    // and the first read returns 0.
    bool open(const std::string& path, std::string& error);
    // The same for a raw or an I/Q input. I/Q is read as pairs (readFrames),
    // after the stream's header, which open waits for: its rate and channels
    // are then known (0 for an input that ended before it).
    bool open(const std::string& path, const InputFormat& format, std::string& error);
    double streamRate() const { return m_streamRate; }
    int streamChannels() const { return m_streamChannels; }
    // Up to maxFrames I, Q pairs; 0 at the end.
    int readFrames(float* out, int maxFrames);

    // Reads like fread on the pipe: up to maxSamples whole samples, fewer
    // only at the end of the stream or after a stop request. 0 means the
    // stream has ended (or a read failed). A sample split by a stop request
    // is completed by the next read; a partial sample at the end is dropped.
    int readSamples(float* out, int maxSamples);

    // Closes the pipe and reaps ffmpeg, stopping it if it is still running.
    // Returns its wait status (-1 when nothing was open, 0 for a file read
    // directly). Safe to call twice; the destructor calls it.
    int close();

    // ffmpeg's process id while it runs, -1 otherwise (and for a file read
    // directly).
    int childPid() const { return m_child.pid(); }

private:
    static constexpr size_t kReadAheadBytes = 64 * 1024;
    bool refill();
    bool readBytes(void* out, size_t bytes);
    bool readStreamHeader();

    PlainWavReader m_wav;
    platform::ChildProcess m_child;
    std::vector<unsigned char> m_buffer;
    size_t m_bufferPos = 0;
    size_t m_bufferEnd = 0;
    unsigned char m_carry[4] = {};
    int m_carryBytes = 0;
    double m_streamRate = 0;
    int m_streamChannels = 0;
};
