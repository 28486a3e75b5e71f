// Audio files as the file modes read them: an ffmpeg child decodes the file
// and writes raw samples, 32-bit float, 48000 per second, one channel, to a
// pipe that we read. A WAV file that holds that stream already is read
// directly instead (wavfile.h), with the same samples.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/childprocess.h"
#include "wavfile.h"

constexpr int kFileSampleRate = 48000;

// The exact argument vector ffmpeg is started with; the path is one argument,
// unchanged.
std::vector<std::string> ffmpegArguments(const std::string& path);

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

    PlainWavReader m_wav;
    platform::ChildProcess m_child;
    std::vector<unsigned char> m_buffer;
    size_t m_bufferPos = 0;
    size_t m_bufferEnd = 0;
    unsigned char m_carry[4] = {};
    int m_carryBytes = 0;
};
