// Exact bytes of the two status panels for the states a run goes through.
#include "decoder_seam.h"
#include "output/panels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decoder_probe.h"
#include "output/status.h"
#include "decoder/wwvdecoder.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyPoint = std::chrono::steady_clock::time_point;

// Constants in this namespace are built at start-up in the order they are written, and later ones
// such as RED, QUIET_HEADER and WAITING_LINE are put together from ESC, EOL and EMDASH. These
// three must therefore stay above everything that uses them.
const std::string ESC = "\x1b";
// Erases from the cursor to the end of the line before the newline. A panel is redrawn over the
// previous one, so without the erase a shorter line would leave the tail of a longer one on
// screen.
const std::string EOL = "\x1b[K\n";
const std::string EMDASH = "\u2014";

// The three times belong together: 12:34:45 is 11 s before kUtc, and 12:35:00 is a whole minute (a
// multiple of 60), which the tick-sync cases need for their target.
const long long kUtc = 1740486896;  // 2025-02-25 12:34:56 UTC, day 056
const long long kUtc1234_45 = 1740486885;
const long long kUtc1235_00 = 1740486900;

// The glyph is a string, not a char, because the block characters take several bytes in UTF-8.
// With n at 0 the result is empty, which header() relies on for an empty or a full bar.
std::string repeat(const std::string& glyph, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += glyph;
    return out;
}

// The header as the user should see it: colour code ("" for none), filled
// cells, and the SNR text.
std::string header(const std::string& colour, int filled, const std::string& snr,
                   const std::string& khz = "10000") {
    // Filled and dim cells add up to 20, so filled must stay within 0 to 20. The colour is not
    // reset before the dim cells; the one reset after the bar ends both.
    return ESC + "[1mtirnwade 0.1.1-ALPHA" + ESC + "[0m   " + colour + repeat("\u2588", filled) +
           ESC + "[2m" + repeat("\u2591", 20 - filled) + ESC + "[0m SNR:" + snr + " dB   " + khz +
           " kHz" + EOL;
}
const std::string RED = ESC + "[31m";
const std::string YELLOW = ESC + "[33m";
const std::string GREEN = ESC + "[32m";
// The header for a signal of 0: no colour, no filled cell, and a zero that keeps its minus sign.
// Tests that are not about the signal start their expected text with it.
const std::string QUIET_HEADER = header("", 0, "-0.0");

// Moves the cursor up by the given number of lines and back to the first column, which is how a
// redraw starts. The number has to equal the lines drawn before: 4 for the full-decode panel, 3
// for the tick-sync panel.
std::string up(int lines) { return ESC + "[" + std::to_string(lines) + "A\r"; }

TEST(PanelHeader, SignalSetsSnrColourAndFilledCells) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float signal;
        std::string expected;
    } cases[] = {
        {0.0f, header("", 0, "-0.0")},        {0.3f, header(RED, 6, " 1.5")},
        {0.5f, header(YELLOW, 10, " 3.0")},   {0.95f, header(GREEN, 19, "13.0")},
        {0.9999f, header(GREEN, 20, "30.0")}, {1.0f, header(GREEN, 20, "30.0")},
    };
    // The trace adds the signal to a failure message, since the cases carry no name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        EXPECT_EQ(formatPanelHeader(c.signal, 10000), c.expected);
    }
    // The frequency is printed without padding, so a band with fewer digits gives a shorter
    // header.
    EXPECT_EQ(formatPanelHeader(0.0f, 2500), header("", 0, "-0.0", "2500"));

    // Not a real reading, but the bar must stay 20 dim cells wide.
    const std::string bar = ESC + "[0m   " + ESC + "[2m" + repeat("\u2591", 20) + ESC + "[0m SNR:";
    // Only the bar is compared here; the text printed as the SNR of a NaN is left open on purpose
    // of the search, which ends at "SNR:".
    EXPECT_NE(formatPanelHeader(nan, 10000).find(bar), std::string::npos);
}

// The decoder and the symbol row a full-decode snapshot is read from.
class FullPanel : public ::testing::Test {
protected:
    // Starts from a fresh row, so nothing of an earlier case stays behind a shorter one. The copy
    // has no bound of its own: symbols must not be longer than the row, and the tests pass 60 at
    // most. The received count is set apart from the symbols, because it goes on growing once the
    // row is full.
    void setBitRow(const std::string& symbols, int64_t bitPos) {
        row_ = SymbolRow();
        std::memcpy(row_.symbols, symbols.data(), symbols.size());
        row_.received = bitPos;
    }

    // Digits in tracker order: minute tens/units, hour tens/units, day x3, year x2.
    void useDecoder(int bitCount, const int values[9], const int stable[9]) {
        // The digits are written straight into the decoder through the seam, so no audio is needed
        // to reach a given state. The symbol count set here drives the status line, while the
        // count on the row line comes from row_.
        DecoderSeam::setSymbolCount(decoder_, bitCount);
        for (int i = 0; i < 9; ++i) DecoderSeam::setDigit(decoder_, i, values[i], stable[i]);
        shown_ = &decoder_;
    }
    // A decoder that has counted symbols but holds no digit: value -1 and a stable count of 0 in
    // each place, which the panel draws as dashes.
    void useDecoder(int bitCount) {
        const int values[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
        const int stable[9] = {};
        useDecoder(bitCount, values, stable);
    }

    // The snapshot of a refresh that saw this time and frame.
    Status status(float signal, long long utc, const WwvTime& frame, bool clockSet,
                  long long freqKhz, int minConfidence, const std::string& refclockNote = "",
                  double delayMs = 0.0) const {
        Status s;
        s.signal = signal;
        s.freqKhz = freqKhz;
        s.minConfidence = minConfidence;
        // This assigns the whole decoder part, so the time and frame must be set after it or they
        // would be overwritten. Everything else in that part, such as digits, symbol row and card
        // rate, is what the real reader took from shown_ and row_.
        s.decoder = readDecoderStatus(shown_, row_);
        s.decoder.utc = utc;
        s.decoder.frame = frame;
        s.clockSet = clockSet;
        s.refclockNote = refclockNote;
        s.delayMs = delayMs;
        return s;
    }
    // Hands its arguments on to status(), so a test may leave out the trailing ones and get the
    // defaults there: no reference clock note and no delay.
    template <typename... Args>
    std::string panel(bool first, Args... args) const {
        return formatDisplay(first, status(args...));
    }
    // The frequency is fixed because the full-decode log line does not show it. The offset is not
    // a parameter of status() and is filled in afterwards.
    std::string logLine(float signal, long long utc, const WwvTime& frame, bool clockSet,
                        int minConfidence, long long offsetMs, double delayMs = 0.0) const {
        Status s = status(signal, utc, frame, clockSet, 10000, minConfidence, "", delayMs);
        s.offsetMs = offsetMs;
        return formatFullDecodeLogLine(s);
    }

    // The 8000 has to match the rate of the audio generated in TheCardsRateOnceTheTicksMeasureIt,
    // the one test here that feeds samples to this decoder.
    WwvDecoder decoder_{8000.0f};
    // Points at decoder_ once useDecoder() has run. A test that only calls setBitRow() leaves it
    // null and so sees the waiting line, whatever the row holds.
    const WwvDecoder* shown_ = nullptr;  // null: no decoder yet
    SymbolRow row_;
};

// The "20" of the year is fixed text: the trackers hold only the last two digits of the year, so
// only those can be dashes.
const std::string NO_DIGITS = "--:--  Day ---  Year 20--";
// The parentheses matter. With braces the compiler would take a list of characters and build the
// two characters '<' (code 60) and space.
const std::string SPACES60(60, ' ');

// The row must come in already filled to 60 characters, since nothing is padded here. The caller
// also writes the unit, because the panel says "1 bit" but "2 bits".
std::string bitRowLine(const std::string& row, const std::string& count) {
    return ESC + "[2m[" + row + "]" + ESC + "[0m  " + count + " received" + EOL;
}
// The stable figure counts single digits out of the nine tracked, not whole fields: one unsettled
// minute digit gives 8/9.
std::string bcdSearchLine(const std::string& digits, int stable) {
    return "BCD: " + ESC + "[1m" + digits + ESC + "[0m  (" + std::to_string(stable) + "/9 stable)" +
           EOL;
}
// Shown both without a decoder and with one that has counted no symbol yet, so the user sees no
// difference between the two.
const std::string WAITING_LINE =
    YELLOW + "Waiting for signal " + EMDASH + " no ticks detected yet" + ESC + "[0m" + EOL;

// The first drawing has nothing above it to overwrite; moving up would write over whatever the
// terminal showed before the run. The four lines here are the header, the symbol row, the status
// and the digits.
TEST_F(FullPanel, FirstDrawingOfARunHasNoCursorMovement) {
    EXPECT_EQ(
        panel(true, 0.0f, 0, WwvTime{}, false, 10000, 2),
        QUIET_HEADER + bitRowLine(SPACES60, "0 bits") + WAITING_LINE + bcdSearchLine(NO_DIGITS, 0));
}

// The status line changes with the decoder's symbol count: 0 waits for a signal, 1 to 59 counts
// towards the first frame, and from 60 on it says that sync is still missing. The cases sit on
// both sides of each step.
TEST_F(FullPanel, BitCountsBeforeTheFirstFrame) {
    const std::string receiving = YELLOW + "Receiving bits (";
    const std::string receivingEnd = "/60 for first frame attempt)" + ESC + "[0m" + EOL;
    struct Case {
        const char* name;
        std::string row;
        // Printed on the row line, while bitCount below picks the status line. The last case gives
        // them different values, 125 and 120, to show that neither is used in place of the other.
        int64_t bitPos;
        int bitCount;  // -1: no decoder
        std::string expectedRowLine;
        std::string expectedStatus;
    } cases[] = {
        {"no decoder", "", 0, -1, bitRowLine(SPACES60, "0 bits"), WAITING_LINE},
        {"decoder, no bit yet", "", 0, 0, bitRowLine(SPACES60, "0 bits"), WAITING_LINE},
        {"one bit", "1", 1, 1, bitRowLine("1" + std::string(59, ' '), "1 bit"),
         receiving + "1" + receivingEnd},
        {"two bits", "1|", 2, 2, bitRowLine("1|" + std::string(58, ' '), "2 bits"),
         receiving + "2" + receivingEnd},
        {"59 bits", std::string(59, '0'), 59, 59, bitRowLine(std::string(59, '0') + " ", "59 bits"),
         receiving + "59" + receivingEnd},
        {"60 bits", std::string(60, '?'), 60, 60, bitRowLine(std::string(60, '?'), "60 bits"),
         YELLOW + "Decoding " + EMDASH + " frame sync not yet achieved" + ESC + "[0m" + EOL},
        {"row full, still counting", std::string(60, '|'), 125, 120,
         bitRowLine(std::string(60, '|'), "125 bits"),
         YELLOW + "Decoding " + EMDASH + " frame sync not yet achieved" + ESC + "[0m" + EOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture object, so the decoder pointer is cleared each time;
        // otherwise a case without a decoder would inherit the one of the case before.
        shown_ = nullptr;
        if (c.bitCount >= 0) useDecoder(c.bitCount);
        setBitRow(c.row, c.bitPos);
        EXPECT_EQ(panel(false, 0.0f, 0, WwvTime{}, false, 10000, 2),
                  up(4) + QUIET_HEADER + c.expectedRowLine + c.expectedStatus +
                      bcdSearchLine(NO_DIGITS, 0));
    }
}

// A symbol a second for 68 years passes 2^31; the row keeps shifting and the
// count keeps counting.
TEST_F(FullPanel, BitCountGoesOnPastThe32BitLimit) {
    // Starts at 2147483646, two short of 2^31, so the three symbols recorded next end at
    // 2147483649. A 32-bit count would have wrapped on the way.
    setBitRow(std::string(60, '0'), INT32_MAX - 1);
    // The values 1, 2 and 3 are drawn as "1", "|" and "?". Each one pushes the oldest symbol out
    // on the left, so 57 of the 60 zeros remain in front of them.
    for (int value : {1, 2, 3}) row_.record(value);
    EXPECT_EQ(panel(true, 0.0f, 0, WwvTime{}, false, 10000, 2),
              QUIET_HEADER + bitRowLine(std::string(57, '0') + "1|?", "2147483649 bits") +
                  WAITING_LINE + bcdSearchLine(NO_DIGITS, 0));
}

// A digit is shown once its stable count reaches 3 and is a dash below that, place by place. Only
// the minute's units change between the two cases, so 2 gives "12:3-" with 8/9 and 3 gives "12:37"
// with 9/9.
TEST_F(FullPanel, DigitLineShowsOnlyDigitsHeldThreeTimes) {
    const int values[9] = {3, 7, 1, 2, 0, 5, 6, 2, 5};
    struct Case {
        int minuteUnitsStable;
        std::string expected;
    } cases[] = {
        {2, bcdSearchLine("12:3-  Day 056  Year 2025", 8)},
        {3, bcdSearchLine("12:37  Day 056  Year 2025", 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minuteUnitsStable);
        // Counts above 3, such as 60, read the same as 3: the panel asks for a minimum, not for an
        // exact count.
        const int stable[9] = {3, c.minuteUnitsStable, 3, 4, 3, 5, 3, 3, 60};
        // 200 symbols is past the first 60, so the status line has moved on to "Decoding", while
        // the row line still says 0 bits because row_ was never filled.
        useDecoder(200, values, stable);
        EXPECT_EQ(panel(true, 0.0f, 0, WwvTime{}, false, 10000, 2),
                  QUIET_HEADER + bitRowLine(SPACES60, "0 bits") + YELLOW + "Decoding " + EMDASH +
                      " frame sync not yet achieved" + ESC + "[0m" + EOL + c.expected);
    }
}

// With a time known, the lines under the header become the date, the state and the frame's
// details. The date's colour follows the confidence: yellow below the minimum of 2, bold from 2
// on. The LOCKED tag also appears when the clock is set, so a clock that is set with confidence 1
// shows a yellow date beside LOCKED.
TEST_F(FullPanel, DecodedTimeLines) {
    const int values[9] = {3, 4, 1, 2, 0, 5, 6, 2, 5};
    // The minute's units are held only twice, so the BCD text reads "12:3-" although the frame
    // says minute 34. This shows that the text comes from the digit trackers and not from the
    // frame.
    const int stable[9] = {3, 2, 3, 3, 3, 3, 3, 3, 3};
    const std::string bcd = "  BCD: 12:3-  Day 056  Year 2025  [conf:";
    const std::string dateText = "2025-02-25 12:34:56 UTC" + ESC + "[0m  Day 056  ";
    // Goes between the daylight-saving text and the BCD text, and only when the frame announces a
    // leap second.
    const std::string leap = "  " + YELLOW + "\u26a0 Leap second" + ESC + "[0m";
    const std::string lockedTag = ESC + "[1m" + GREEN + "LOCKED" + ESC + "[0m  " + EMDASH;

    // Builds a frame for 12:34 on day 56 and leaves open the fields that the lines depend on. The
    // dst values 0, 1, 2 and 3 read as standard time, ends today, begins today and in effect.
    auto frameWith = [](int confidence, int dst, bool leapSecond, double dut1) {
        WwvTime f;
        f.minute = 34;
        f.hour = 12;
        f.dayOfYear = 56;
        f.year = 25;
        f.dut1 = dut1;
        f.dst = dst;
        f.leapSecond = leapSecond;
        f.valid = true;
        f.confidence = confidence;
        return f;
    };
    struct Case {
        const char* name;
        WwvTime frame;
        bool clockSet;
        std::string expectedLines;
        // These two have defaults so that cases without a reference clock or a delay can leave
        // them out. An empty note and a delay of 0 add nothing to the lines. A delay of any sign
        // is shown, to one decimal: 8.392 gives 8.4 and -0.5 keeps its minus.
        std::string refclockNote = "";
        double delayMs = 0.0;
    } cases[] = {
        {"candidate", frameWith(1, 0, false, -0.3), false,
         YELLOW + dateText + "UT1-0.3s" + EOL + YELLOW + "Candidate frame" + ESC + "[0m  " +
             EMDASH + " confirming (1/2 frames needed)" + EOL + "Standard time" + bcd + "1]" + EOL},
        {"locked", frameWith(2, 1, false, 0.0), false,
         ESC + "[1m" + dateText + "UT1+0.0s" + EOL + lockedTag + " 2 consecutive frames confirmed" +
             EOL + "DST ends today" + bcd + "2]" + EOL},
        {"clock set, still a candidate", frameWith(1, 2, true, 0.7), true,
         YELLOW + dateText + "UT1+0.7s" + EOL + lockedTag + " clock set successfully" + EOL +
             "DST begins today" + leap + bcd + "1]" + EOL},
        {"clock set", frameWith(7, 3, false, 1.5), true,
         ESC + "[1m" + dateText + "UT1+1.5s" + EOL + lockedTag + " clock set successfully" + EOL +
             "DST in effect" + bcd + "7]" + EOL},
        // A reference clock: the samples' destination stands in for the
        // frame count once locked, and a candidate reads as ever.
        {"locked, feeding a time daemon", frameWith(2, 1, false, 0.0), false,
         ESC + "[1m" + dateText + "UT1+0.0s" + EOL + lockedTag + " 2 frames  \u2192 SHM 2  offset " +
             "+3.20 ms" + EOL + "DST ends today" + bcd + "2]" + EOL,
         "SHM 2  offset +3.20 ms"},
        {"candidate, feeding a time daemon", frameWith(1, 0, false, -0.3), false,
         YELLOW + dateText + "UT1-0.3s" + EOL + YELLOW + "Candidate frame" + ESC + "[0m  " +
             EMDASH + " confirming (1/2 frames needed)" + EOL + "Standard time" + bcd + "1]" + EOL,
         "SHM 2"},
        // A configured signal delay is shown beside the time it corrects.
        {"locked, with a signal delay", frameWith(2, 1, false, 0.0), true,
         ESC + "[1m" + dateText + "UT1+0.0s  delay 8.4 ms" + EOL + lockedTag +
             " clock set successfully" + EOL + "DST ends today" + bcd + "2]" + EOL,
         "", 8.392},
        {"receiver calibrated early", frameWith(1, 0, false, -0.3), false,
         YELLOW + dateText + "UT1-0.3s  delay -0.5 ms" + EOL + YELLOW + "Candidate frame" + ESC +
             "[0m  " + EMDASH + " confirming (1/2 frames needed)" + EOL + "Standard time" + bcd +
             "1]" + EOL,
         "", -0.5},
    };
    useDecoder(300, values, stable);
    setBitRow("0101", 4);  // the row is not shown once the time is known
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cursor goes up by 4 here as well: this layout has as many lines as the one before
        // the time is known, so a change from one to the other still covers the old drawing
        // exactly.
        EXPECT_EQ(panel(false, 0.5f, kUtc, c.frame, c.clockSet, 10000, 2, c.refclockNote,
                                c.delayMs),
                  up(4) + header(YELLOW, 10, " 3.0") + c.expectedLines);
    }
}

TEST_F(FullPanel, DateAndDayComeFromUtcNotFromTheFrameFields) {
    WwvTime frame;
    frame.hour = 3;  // stale fields: the extrapolated utc wins
    frame.dayOfYear = 1;
    frame.confidence = 2;
    // One hour after kUtc, so the panel must show 13:34:56 and day 056, neither of which the
    // frame's hour 3 and day 1 would give.
    const std::string out = panel(false, 0.0f, kUtc + 3600, frame, false, 10000, 2);
    EXPECT_NE(out.find("2025-02-25 13:34:56 UTC" + ESC + "[0m  Day 056  UT1+0.0s" + EOL),
              std::string::npos);
    // The minute after midnight runs on from the last frame of the old year.
    frame.dayOfYear = 365;
    const long long newYear = 1767225600;  // 2026-01-01 00:00:00
    // Thirty seconds into 2026, with the frame still at day 365. The day number has to restart at
    // 001 and the year has to change along with the date.
    const std::string midnight = panel(false, 0.0f, newYear + 30, frame, false, 10000, 2);
    EXPECT_NE(midnight.find("2026-01-01 00:00:30 UTC" + ESC + "[0m  Day 001  UT1+0.0s" + EOL),
              std::string::npos);
}

// Once the ticks have measured the sound card's rate, the time line and the
// log line say it; before, nothing is added (the lines above).
TEST_F(FullPanel, TheCardsRateOnceTheTicksMeasureIt) {
    wwvgen::Config cfg = cleanConfig(8000, 100.0);
    // The panel gives the rate with the same sign as this setting, so -40 here is looked for as
    // -40 below.
    cfg.clockPpm = -40;
    cfg.noiseRms = 0.02f;
    const std::vector<float> audio = wwvgen::generate(cfg);
    // The audio goes through the real decoder, since the rate is a measured value. The time and
    // frame in this test are still made by hand, so it does not depend on a decoded frame.
    decoder_.pushSamples(audio.data(), static_cast<int>(audio.size()));
    shown_ = &decoder_;
    WwvTime frame;
    frame.confidence = 2;
    const std::string drawn = panel(false, 0.0f, kUtc, frame, false, 10000, 2);
    const std::string log = logLine(0.5f, kUtc, frame, false, 2, 0, 0.0);
    for (const std::string& out : {drawn, log}) {
        const size_t at = out.find("  card ");
        // This must stop the test rather than carry on: if the text is missing, at + 7 wraps round
        // to 6 and the number would be read from an unrelated place.
        ASSERT_NE(at, std::string::npos) << out;
        // The search text is 7 characters long, so the number starts at at + 7, and stod stops by
        // itself at the first character after it. The tolerance of 0.5 is there because the rate
        // is estimated from noisy audio.
        EXPECT_NEAR(std::stod(out.substr(at + 7)), -40.0, 0.5) << out;
    }
}

// The I/Q carrier's offset after the frequency in the panel and at the end
// of the log line, in every state; nothing without I/Q (the byte-exact
// cases above).
TEST_F(FullPanel, TheCarrierWhereAnIqFrontEndFollowsOne) {
    // One case has no time and two have one, because the log line is built differently in the two
    // states. The offset has one decimal and always a sign, so 0.04 reads "+0.0", and a carrier
    // that is not locked is marked "(envelope)".
    struct Case {
        long long utc;
        double carrierHz;
        bool locked;
        const char* text;
    };
    const Case cases[] = {
        {0, -12.34, true, "  carrier -12.3 Hz"},
        {kUtc, 0.04, true, "  carrier +0.0 Hz"},
        {kUtc, 3.0, false, "  carrier +3.0 Hz (envelope)"},
    };
    for (const Case& c : cases) {
        WwvTime frame;
        frame.confidence = 2;
        Status s = status(0.5f, c.utc, frame, false, 10000, 2);
        s.decoder.utc = c.utc;
        s.decoder.carrierHz = c.carrierHz;
        s.decoder.carrierLocked = c.locked;
        const std::string drawn = formatDisplay(false, s);
        const std::string header = drawn.substr(0, drawn.find('\n'));
        // The text is searched together with the erase code that ends the line, which proves that
        // the carrier comes last in the header and that nothing follows it.
        EXPECT_NE(header.find(std::string("10000 kHz") + c.text + ESC + "[K"), std::string::npos)
            << header;
        const std::string log = formatFullDecodeLogLine(s);
        // Compares the tail of the line; the extra 1 is for the newline. A log line shorter than
        // the expected text would make the start wrap to a huge value, and substr would then
        // throw.
        EXPECT_EQ(log.substr(log.size() - std::string(c.text).size() - 1),
                  std::string(c.text) + "\n")
            << log;
    }
}

// Only with a band chosen by ear; the panels for a band set by hand stay as
// they were (every test above).
TEST_F(FullPanel, TheBandChosenByEarAndWhyItIsThere) {
    const std::string note = "5 MHz (best of 5: tick 18 dB)";
    // Runs once without a time and once with one. The zero is written 0LL because the braces need
    // both values to have the same type.
    for (long long utc : {0LL, kUtc}) {
        WwvTime frame;
        frame.confidence = 2;
        Status s = status(0.5f, utc, frame, false, 5000, 2);
        // A carrier is set as well, to pin the order in the header: frequency, then carrier, then
        // band.
        s.decoder.carrierHz = 0.04;
        s.decoder.carrierLocked = true;
        s.bandNote = note;
        const std::string drawn = formatDisplay(false, s);
        EXPECT_NE(drawn.find("5000 kHz  carrier +0.0 Hz  band " + note + ESC + "[K"),
                  std::string::npos)
            << drawn;
        const std::string log = formatFullDecodeLogLine(s);
        // The 8 stands for the seven characters of "  band " and the newline, so the note has to
        // be the very end of the log line.
        EXPECT_EQ(log.substr(log.size() - note.size() - 8), "  band " + note + "\n") << log;
    }
}

// Tick-sync panel. Steady time points are arbitrary but fixed.
const SteadyPoint kTick = SteadyPoint{} + seconds(5000);

// Builds a run without a missed tick: the anchor lies tickCount seconds before the last tick on
// both the steady and the UTC scale, so the two stay in step. With 3 ticks ending at 12:34:45 the
// anchor is at 12:34:42.
TickSnap anchoredSnap(long long lastTickUtc, int tickCount) {
    TickSnap s;
    s.anchored = true;
    s.anchorSteady = kTick - seconds(tickCount);
    s.anchorUtc = lastTickUtc - tickCount;
    s.lastTickSteady = kTick;
    s.lastTickUtc = lastTickUtc;
    s.tickCount = tickCount;
    return s;
}

// Two lines that with the header make three, the same height as the panel once it is anchored.
const std::string NOT_ANCHORED_LINES = YELLOW + "No ticks detected yet..." + ESC + "[0m" + EOL +
                                       YELLOW + "Searching for WWV 1 kHz ticks..." + ESC + "[0m" +
                                       EOL;

// The date is fixed, so it fits only times on 2025-02-25. The first argument is empty or the bold
// code, which the panel uses once the clock is set.
std::string clockLine(const std::string& bold, const std::string& time, int ticks,
                      bool systemAnchor = false) {
    return bold + "2025-02-25 " + time + " UTC" + ESC + "[0m  [ticks: " + std::to_string(ticks) +
           "]" + (systemAnchor ? "  " + ESC + "[2m(system-clock anchor)" + ESC + "[0m" : "") + EOL;
}

// The present moment is handed in and not read from a clock, so the running time in the expected
// text comes out the same on each run.
Status tickStatus(float signal, long long freqKhz, const TickSnap& snap, SteadyPoint now) {
    Status s;
    s.mode = Status::Mode::TickSync;
    s.signal = signal;
    s.freqKhz = freqKhz;
    s.ticks = snap;
    s.now = now;
    return s;
}
std::string tickPanel(bool first, float signal, long long freqKhz, const TickSnap& snap,
                      SteadyPoint now) {
    return formatTickDisplay(first, tickStatus(signal, freqKhz, snap, now));
}
std::string tickLogLine(float signal, const TickSnap& snap, SteadyPoint now) {
    return formatTickLogLine(tickStatus(signal, 10000, snap, now));
}

// Covers the first drawing without cursor movement and a redraw that moves up 3 lines.
TEST(TickPanel, BeforeTheFirstTick) {
    const SteadyPoint now = kTick;
    EXPECT_EQ(tickPanel(true, 0.0f, 10000, TickSnap{}, now),
              QUIET_HEADER + NOT_ANCHORED_LINES);
    EXPECT_EQ(tickPanel(false, 0.95f, 15000, TickSnap{}, now),
              up(3) + header(GREEN, 19, "13.0", "15000") + NOT_ANCHORED_LINES);
}

// Each snapshot below starts as a copy of an earlier one and changes a few fields, so a change to
// wouldSet reaches nearly all the later ones. The running time is cut to whole seconds: 2900 ms
// after 12:34:45 shows 12:34:47.
TEST(TickPanel, StatesOfTheClockSetting) {
    TickSnap counting2 = anchoredSnap(kUtc1234_45, 2);
    TickSnap counting3 = anchoredSnap(kUtc1234_45, 3);
    TickSnap systemAnchor = anchoredSnap(kUtc1234_45, 3);
    systemAnchor.systemClockAnchor = true;
    // The last tick fell on a whole minute: the line names the following
    // minute with the full 60 s to go.
    TickSnap onMinute = anchoredSnap(kUtc1235_00, 1);

    // The minute's tick is at kTick and stands for 12:35:00. The time that would be set is that
    // target plus what has passed since the tick, so 1250 ms later it reads 12:35:01.250.
    TickSnap wouldSet = anchoredSnap(kUtc1235_00, 4);
    wouldSet.minuteFound = true;
    wouldSet.minuteUtc = kUtc1235_00;
    wouldSet.minuteSteady = kTick;
    wouldSet.targetUtc = kUtc1235_00;

    // With a path and receiver delay, the value shown is the value set.
    TickSnap wouldSetDelayed = wouldSet;
    // 19.151 ms is added to the 1250 ms since the tick, which makes 1269.151 and shows as .269.
    // The delay itself is rounded to 19.2 ms in the same line.
    wouldSetDelayed.delayNs = 19'151'000;

    TickSnap locked = wouldSet;
    locked.clockSet = true;
    TickSnap lockedNoMinute = locked;
    // The clock being set is enough for the LOCKED line, even when the minute flag is clear.
    lockedNoMinute.minuteFound = false;
    // The clock's minute held for the radio; then the radio's, the clock fast.
    TickSnap awaiting = wouldSet;
    awaiting.systemClockAnchor = true;
    // The minute stays found in this snapshot, yet the waiting line has to appear in place of the
    // "Would set" line.
    awaiting.awaitingMark = true;
    TickSnap lockedByRadio = locked;
    lockedByRadio.minuteMarked = true;
    // The sign tells which way the given time was off: -7 reads "7 s fast" and 29 reads "29 s
    // slow". The number is printed without its sign.
    lockedByRadio.radioOffset = -7;
    TickSnap typedSlow = lockedByRadio;
    typedSlow.radioOffset = 29;
    TickSnap decidedHours = lockedByRadio;
    decidedHours.radioOffset = -7200;
    // Changes only the wording, from "radio:" to "radio, across minutes:"; the offset of -7200 is
    // still shown in seconds, as 7200 s fast.
    decidedHours.minuteDecided = true;
    // The minute settled, the seconds' phase not yet locked; then locked,
    // its newest tick 1.4 ms later in its second than the minute's tick,
    // and it gives the instant.
    TickSnap awaitingPhase = wouldSet;
    awaitingPhase.awaitingPhase = true;
    TickSnap wouldSetOnPhase = wouldSet;
    wouldSetOnPhase.phaseHeld = true;
    // The time is now counted from this tick, which is 1.4 ms later than the minute's. At 1250 ms
    // after kTick only 1248.6 ms have passed, and the panel shows .248: milliseconds are cut, not
    // rounded.
    wouldSetOnPhase.phaseTickSteady = kTick + microseconds(1400);

    const std::string wouldSetLine = YELLOW + "Would set: 12:35:01.250 UTC" + ESC +
                                     "[0m  (run as root, or enable setSystemClock)" + EOL;
    // Names the minute the clock was set to, not the running time, so it stays at 12:35:00 while
    // the line above it moves on.
    const std::string lockedLine = ESC + "[1m" + GREEN + "LOCKED" + ESC + "[0m  " + EMDASH +
                                   " clock set to 12:35:00 UTC (tick-sync)" + EOL;
    const std::string bold = ESC + "[1m";
    struct Case {
        const char* name;
        TickSnap snap;
        SteadyPoint now;
        std::string expectedLines;
    } cases[] = {
        {"counting, too few ticks", counting2, kTick + milliseconds(400),
         clockLine("", "12:34:45", 2) + "Next minute: 12:35:00 UTC  (15 s)  [need 3 ticks]" + EOL},
        {"counting, enough ticks", counting3, kTick + milliseconds(400),
         clockLine("", "12:34:45", 3) + "Next minute: 12:35:00 UTC  (15 s)  [waiting...]" + EOL},
        // The clock runs on from the last tick; the countdown does not.
        {"clock runs between ticks", counting3, kTick + milliseconds(2900),
         clockLine("", "12:34:47", 3) + "Next minute: 12:35:00 UTC  (15 s)  [waiting...]" + EOL},
        {"system-clock anchor", systemAnchor, kTick,
         clockLine("", "12:34:45", 3, true) + "Next minute: 12:35:00 UTC  (15 s)  [waiting...]" +
             EOL},
        {"last tick on a whole minute", onMinute, kTick,
         clockLine("", "12:35:00", 1) + "Next minute: 12:36:00 UTC  (60 s)  [need 3 ticks]" + EOL},
        {"minute found, clock not set", wouldSet, kTick + milliseconds(1250),
         clockLine("", "12:35:01", 4) + wouldSetLine},
        {"minute found, a delay configured", wouldSetDelayed, kTick + milliseconds(1250),
         clockLine("", "12:35:01", 4) + YELLOW + "Would set: 12:35:01.269 UTC" + ESC +
             "[0m  delay 19.2 ms  (run as root, or enable setSystemClock)" + EOL},
        {"clock set", locked, kTick + milliseconds(1250),
         clockLine(bold, "12:35:01", 4) + lockedLine},
        {"clock set, minute flag clear", lockedNoMinute, kTick,
         clockLine(bold, "12:35:00", 4) + lockedLine},
        {"clock's minute held for the radio", awaiting, kTick + milliseconds(1250),
         clockLine("", "12:35:01", 4, true) + YELLOW + "Waiting for the radio's minute mark" +
             ESC + "[0m  (12:35:00 UTC by the system clock)" + EOL},
        {"minute settled, the seconds' phase awaited", awaitingPhase, kTick + milliseconds(1250),
         clockLine("", "12:35:01", 4) + YELLOW + "Waiting for the seconds' phase to lock" + ESC +
             "[0m  (12:35:00 UTC)" + EOL},
        {"minute found, the instant from the phase's tick", wouldSetOnPhase,
         kTick + milliseconds(1250),
         clockLine("", "12:35:01", 4) + YELLOW + "Would set: 12:35:01.248 UTC" + ESC +
             "[0m  (run as root, or enable setSystemClock)" + EOL},
        {"clock set, radio's second", lockedByRadio, kTick,
         clockLine(bold, "12:35:00", 4) + ESC + "[1m" + GREEN + "LOCKED" + ESC + "[0m  " +
             EMDASH + " clock set to 12:35:00 UTC (tick-sync)  (radio: --time 7 s fast)" + EOL},
        {"clock set, radio's second, typed time slow", typedSlow, kTick,
         clockLine(bold, "12:35:00", 4) + ESC + "[1m" + GREEN + "LOCKED" + ESC + "[0m  " +
             EMDASH + " clock set to 12:35:00 UTC (tick-sync)  (radio: --time 29 s slow)" + EOL},
        {"clock set, the minute decided across minutes", decidedHours, kTick,
         clockLine(bold, "12:35:00", 4) + ESC + "[1m" + GREEN + "LOCKED" + ESC + "[0m  " +
             EMDASH + " clock set to 12:35:00 UTC (tick-sync)  (radio, across minutes: --time " +
             "7200 s fast)" + EOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cursor goes up 3 lines in every state, so each state has to fill exactly two lines
        // below the header.
        EXPECT_EQ(tickPanel(false, 0.5f, 10000, c.snap, c.now),
                  up(3) + header(YELLOW, 10, " 3.0") + c.expectedLines);
    }
}

// The plain lines written instead of the panels when standard output is not
// a terminal: no escapes, one line each.
TEST_F(FullPanel, LogLinesOfTheFullDecodeStates) {
    WwvTime frame;
    frame.confidence = 1;
    // The two symbols supply the "2 bits received" of the lines without a time. Once a time is
    // known, the count is no longer printed.
    setBitRow("01", 2);
    struct Case {
        const char* name;
        long long utc;
        int confidence;
        bool clockSet;
        // Printed in whole milliseconds with a sign, also for 0. The candidate case uses more than
        // a day to show that a large offset is neither cut nor turned into other units.
        long long offsetMs;
        std::string expected;
        // A delay shows up only where there is a time to correct: the case without a time has
        // 19.151 set and its line is unchanged.
        double delayMs = 0.0;
    } cases[] = {
        {"no time", 0, 0, false, 0, "no time yet  WWV  SNR 3.0 dB  2 bits received\n"},
        {"no time, a delay configured", 0, 0, false, 0,
         "no time yet  WWV  SNR 3.0 dB  2 bits received\n", 19.151},
        {"candidate", kUtc, 1, false, -86'400'123,
         "2025-02-25 12:34:56 UTC  WWV  confidence 1/2  offset -86400123 ms\n"},
        {"trusted", kUtc, 2, false, 4, "2025-02-25 12:34:56 UTC  WWV  confidence 2/2  offset +4 ms\n"},
        {"clock set", kUtc, 3, true, 0,
         "2025-02-25 12:34:56 UTC  WWV  confidence 3/2  offset +0 ms  clock set\n"},
        {"clock set, a delay configured", kUtc, 3, true, 0,
         "2025-02-25 12:34:56 UTC  WWV  confidence 3/2  offset +0 ms  delay 19.2 ms  clock set\n",
         19.151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The confidence is printed as it is, even above the minimum, so 3 of a needed 2 reads
        // "3/2".
        frame.confidence = c.confidence;
        EXPECT_EQ(logLine(0.5f, c.utc, frame, c.clockSet, 2, c.offsetMs, c.delayMs),
                  c.expected);
    }
    // An empty row with a count of 1 shows that the wording "1 bit" follows the count and not the
    // symbols.
    setBitRow("", 1);
    EXPECT_EQ(logLine(0.0f, 0, WwvTime{}, false, 2, 0),
              "no time yet  WWV  SNR -0.0 dB  1 bit received\n");

    // Where the samples go, once the time is trusted, as the panel says it.
    frame.confidence = 2;
    // The note carries an offset of its own, +3.20 ms, beside the offset of 4 ms set next. Both
    // appear in the line, so neither replaces the other.
    Status daemon = status(0.5f, kUtc, frame, false, 10000, 2, "SHM 2  offset +3.20 ms");
    daemon.offsetMs = 4;
    EXPECT_EQ(formatFullDecodeLogLine(daemon),
              "2025-02-25 12:34:56 UTC  WWV  confidence 2/2  offset +4 ms  \u2192 SHM 2  offset "
              "+3.20 ms\n");
    // Below the minimum confidence the destination is left out, although the note is still set in
    // the status.
    daemon.decoder.frame.confidence = 1;
    EXPECT_EQ(formatFullDecodeLogLine(daemon),
              "2025-02-25 12:34:56 UTC  WWV  confidence 1/2  offset +4 ms\n");
}

// The time decided across minutes: how it stands while no frame has a time,
// and marked where it is the time shown. A frame's lines stay as they were.
TEST_F(FullPanel, TheTimeDecidedAcrossMinutes) {
    const std::string lockedTag = ESC + "[1m" + GREEN + "LOCKED" + ESC + "[0m  " + EMDASH;
    WwvTime decided;
    decided.valid = true;
    struct Case {
        const char* name;
        long long utc;  // 0: no time shown, the decision only weighed
        // With minutesWhole at 0 the panel keeps the ordinary sync message and the log line adds
        // nothing, even though three minutes count as heard. From 1 on, both show the minutes and
        // the margin.
        int confidence, minConfidence, minutesWhole;
        bool clockSet;
        std::string refclockNote;
        std::string statusLine;  // the panel's second line of state
        std::string logLine;
    } cases[] = {
        {"weighed a minute, no time", 0, 0, 2, 1, false, "",
         YELLOW + "Decoding " + EMDASH + " 3 min heard, margin 9.2 (15 to trust)" + ESC + "[0m" +
             EOL,
         "no time yet  WWV  SNR 3.0 dB  2 bits received  3 min heard, margin 9.2 (15 to trust)\n"},
        {"no whole minute weighed yet", 0, 0, 2, 0, false, "",
         YELLOW + "Decoding " + EMDASH + " frame sync not yet achieved" + ESC + "[0m" + EOL,
         "no time yet  WWV  SNR 3.0 dB  2 bits received\n"},
        {"trusted", kUtc, 2, 2, 2, false, "", lockedTag + " across 3 min, margin 9.2" + EOL,
         "2025-02-25 12:34:56 UTC  WWV  confidence 2/2  across 3 min, margin 9.2  offset +4 ms\n"},
        {"short of the confidence needed", kUtc, 2, 3, 2, false, "",
         YELLOW + "Decided time" + ESC + "[0m  " + EMDASH +
             " across 3 min, margin 9.2, confirming (2/3 needed)" + EOL,
         "2025-02-25 12:34:56 UTC  WWV  confidence 2/3  across 3 min, margin 9.2  offset +4 ms\n"},
        {"clock set", kUtc, 3, 2, 2, true, "", lockedTag + " clock set successfully" + EOL,
         "2025-02-25 12:34:56 UTC  WWV  confidence 3/2  across 3 min, margin 9.2  offset +4 ms  "
         "clock set\n"},
        {"feeding a time daemon", kUtc, 2, 2, 2, false, "SHM 2",
         lockedTag + " across 3 min, margin 9.2  \u2192 SHM 2" + EOL,
         "2025-02-25 12:34:56 UTC  WWV  confidence 2/2  across 3 min, margin 9.2  offset +4 ms  "
         "\u2192 SHM 2\n"},
    };
    // 300 symbols and no digit: past the first 60, so the cases without a time reach the
    // "Decoding" line and not the count towards a first frame.
    useDecoder(300);
    setBitRow("01", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        decided.confidence = c.confidence;
        Status s = status(0.5f, c.utc, decided, c.clockSet, 10000, c.minConfidence, c.refclockNote);
        s.offsetMs = 4;
        DecoderStatus::AcrossMinutes& across = s.decoder.across;
        across.found = true;
        across.minutesHeard = 3;
        across.minutesWhole = c.minutesWhole;
        across.margin = 9.2;  // the lines show what they are handed
        // Marks the time as the one decided across minutes, which is only so where a time is
        // shown. The log line keeps the minutes and margin after the clock is set, while the panel
        // then gives its usual success text.
        s.decoder.decided = c.utc != 0;
        const std::string panel = formatDisplay(false, s);
        // The EOL in front ties the match to the start of a line, so a status that appeared in the
        // middle of another line would not pass.
        EXPECT_NE(panel.find(EOL + c.statusLine), std::string::npos) << panel;
        EXPECT_EQ(formatFullDecodeLogLine(s), c.logLine);
    }
}

// Every case is written 1250 ms after the last tick, so a last tick at 12:34:45 gives a line for
// 12:34:46. Unlike the panel, the log line does not show the frequency.
TEST(TickPanel, LogLinesOfTheTickSyncStates) {
    TickSnap systemAnchor = anchoredSnap(kUtc1234_45, 2);
    systemAnchor.systemClockAnchor = true;
    TickSnap wouldSet = anchoredSnap(kUtc1235_00, 4);
    wouldSet.minuteFound = true;
    wouldSet.minuteSteady = kTick;
    wouldSet.targetUtc = kUtc1235_00;
    TickSnap wouldSetDelayed = wouldSet;
    wouldSetDelayed.delayNs = 19'151'000;
    TickSnap locked = wouldSet;
    locked.clockSet = true;
    TickSnap awaiting = wouldSet;
    awaiting.awaitingMark = true;
    TickSnap awaitingPhase = wouldSet;
    awaitingPhase.awaitingPhase = true;
    TickSnap lockedByRadio = locked;
    // With the system clock as anchor the radio note says "system clock 7 s slow"; without it the
    // text names --time, as in the case that waits for the radio's mark.
    lockedByRadio.systemClockAnchor = true;
    lockedByRadio.minuteMarked = true;
    lockedByRadio.radioOffset = 7;
    struct Case {
        const char* name;
        TickSnap snap;
        std::string expected;
    } cases[] = {
        {"no ticks", TickSnap{}, "tick-sync  no ticks yet  SNR 3.0 dB\n"},
        {"too few ticks", systemAnchor,
         "2025-02-25 12:34:46 UTC  tick-sync  ticks 2  need 3 ticks before 12:35:00 UTC  "
         "(system-clock anchor)\n"},
        {"counting", anchoredSnap(kUtc1234_45, 40),
         "2025-02-25 12:34:46 UTC  tick-sync  ticks 40  waiting for 12:35:00 UTC\n"},
        {"would set", wouldSet,
         "2025-02-25 12:35:01 UTC  tick-sync  ticks 4  would set 12:35:01.250 UTC (run as root, "
         "or enable setSystemClock)\n"},
        {"would set, a delay configured", wouldSetDelayed,
         "2025-02-25 12:35:01 UTC  tick-sync  ticks 4  would set 12:35:01.269 UTC  delay 19.2 ms "
         "(run as root, or enable setSystemClock)\n"},
        {"clock set", locked, "2025-02-25 12:35:01 UTC  tick-sync  ticks 4  clock set to 12:35:00 UTC\n"},
        {"clock's minute held for the radio", awaiting,
         "2025-02-25 12:35:01 UTC  tick-sync  ticks 4  waiting for the radio's minute mark "
         "(12:35:00 UTC by --time)\n"},
        {"minute settled, the seconds' phase awaited", awaitingPhase,
         "2025-02-25 12:35:01 UTC  tick-sync  ticks 4  waiting for the seconds' phase to lock "
         "(12:35:00 UTC)\n"},
        {"clock set, radio's second", lockedByRadio,
         "2025-02-25 12:35:01 UTC  tick-sync  ticks 4  clock set to 12:35:00 UTC  (radio: system "
         "clock 7 s slow)  (system-clock anchor)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tickLogLine(0.5f, c.snap, kTick + milliseconds(1250)), c.expected);
    }

    // A band chosen by ear ends the line and the panel's first line.
    const std::string note = "5 MHz (best of 5: tick 18 dB)";
    Status banded = tickStatus(0.5f, 5000, systemAnchor, kTick + milliseconds(1250));
    banded.bandNote = note;
    EXPECT_EQ(formatTickLogLine(banded),
              "2025-02-25 12:34:46 UTC  tick-sync  ticks 2  need 3 ticks before 12:35:00 UTC  "
              "(system-clock anchor)  band " + note + "\n");
    // Clears the ticks but keeps the band note, which has to end the line in the state without
    // ticks too.
    banded.ticks = TickSnap{};
    EXPECT_EQ(formatTickLogLine(banded),
              "tick-sync  no ticks yet  SNR 3.0 dB  band " + note + "\n");
    const std::string drawn = formatTickDisplay(false, banded);
    EXPECT_NE(drawn.find("5000 kHz  band " + note + ESC + "[K"), std::string::npos) << drawn;
}

// The minute counts from the last line written, whatever caused it, and the limit itself is
// included: 60 s after is due, 59 s is not. After a line at 30 s the next is due at 90 s, not at
// 60 s.
TEST(LogCadence, DueAtFirstThenAMinuteAfterTheLastLine) {
    MinuteCadence cadence;
    EXPECT_TRUE(cadence.due(kTick));
    cadence.written(kTick);
    EXPECT_FALSE(cadence.due(kTick + seconds(59)));
    EXPECT_TRUE(cadence.due(kTick + seconds(60)));
    cadence.written(kTick + seconds(30));  // an event's line restarts the minute
    EXPECT_FALSE(cadence.due(kTick + seconds(89)));
    EXPECT_TRUE(cadence.due(kTick + seconds(90)));
}

}  // namespace
