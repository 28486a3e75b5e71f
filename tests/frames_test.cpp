// Minute frames: the search and its tests on exact symbol patterns, digit
// stability and confidence, and UTC from generated recordings.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "decoder_probe.h"
#include "decoder_seam.h"
#include "calendar.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Raw field values of one frame, allowed out of range so that the range tests
// can be sent.
struct Fields {
    int minuteTens = 30, minuteUnits = 4;  // minute tens as a value: 0..70
    int hourTens = 10, hourUnits = 2;
    int dayOfYear = 348;
    int yearTens = 2, yearUnits = 6;
    bool dut1Positive = false;
    int dut1Tenths = 3;
    int dst = 0;
    bool leap = false;
};

void setBits(std::vector<int>& s, std::initializer_list<int> positions, int value) {
    for (int p : positions) {
        const int weightBit = value & 1;
        s[p] = weightBit;
        value >>= 1;
    }
}

// Positions listed least significant first.
std::vector<int> encode(const Fields& f) {
    std::vector<int> s(60, 0);
    for (int p : {0, 9, 19, 29, 39, 49, 59}) s[p] = 2;
    setBits(s, {3, 2, 1}, f.minuteTens / 10);
    setBits(s, {8, 7, 6, 5}, f.minuteUnits);
    setBits(s, {13, 12}, f.hourTens / 10);
    setBits(s, {18, 17, 16, 15}, f.hourUnits);
    setBits(s, {23, 22}, f.dayOfYear / 100);
    setBits(s, {28, 27, 26, 25}, (f.dayOfYear % 100) / 10);
    setBits(s, {33, 32, 31, 30}, f.dayOfYear % 10);
    s[38] = f.dut1Positive ? 1 : 0;
    setBits(s, {43, 42, 41, 40}, f.dut1Tenths);
    setBits(s, {48, 47, 46, 45}, f.yearTens);
    setBits(s, {53, 52, 51, 50}, f.yearUnits);
    setBits(s, {56, 55}, f.dst);
    s[57] = f.leap ? 1 : 0;
    return s;
}

// Feeds symbols one per second, as the signal path would, starting at `first`.
// Times are sample indices at 8000 Hz.
constexpr int64_t kSecond = 8000;

struct SymbolFeed {
    DecoderProbe probe;
    int64_t next = -200 * kSecond;
    int accepted = 0;

    explicit SymbolFeed(DecoderOptions options = recordingOptions()) : probe(8000.0f, options) {}
    // Appends without searching, then searches once: exactly one find.
    void feedOnce(const std::vector<int>& symbols) {
        for (int v : symbols) {
            DecoderSeam::appendSymbol(probe.decoder, v, next);
            next += kSecond;
        }
        accepted += DecoderSeam::search(probe.decoder);
    }
    void feed(const std::vector<int>& symbols) {
        for (int v : symbols) {
            DecoderSeam::appendSymbol(probe.decoder, v, next);
            next += kSecond;
            accepted += DecoderSeam::search(probe.decoder);
        }
    }
    int64_t reference() const { return DecoderSeam::confidence(probe.decoder).referenceStart(); }
    WwvDecoder& d() { return probe.decoder; }
};

bool accepts(const std::vector<int>& symbols) {
    SymbolFeed f;
    f.feed(symbols);
    return f.d().lastFrame().valid;
}

TEST(FrameSearch, NeedsSixtySymbols) {
    std::vector<int> frame = encode(Fields{});
    SymbolFeed f;
    f.feed(std::vector<int>(frame.begin(), frame.end() - 1));
    EXPECT_FALSE(f.d().lastFrame().valid);
    f.feed({frame.back()});
    EXPECT_TRUE(f.d().lastFrame().valid);
    EXPECT_EQ(f.d().lastFrame().minute, 34);
    EXPECT_EQ(f.d().lastFrame().hour, 12);
    EXPECT_EQ(f.d().lastFrame().dayOfYear, 348);
    EXPECT_EQ(f.d().lastFrame().year, 26);
    EXPECT_DOUBLE_EQ(f.d().lastFrame().dut1, -0.3);
}

TEST(FrameSearch, MarkerStrayAndSignalLimits) {
    const std::vector<int> clean = encode(Fields{});
    auto with = [&](std::initializer_list<std::pair<int, int>> changes) {
        std::vector<int> s = clean;
        for (auto [p, v] : changes) s[p] = v;
        return s;
    };
    // Unreadable seconds where they carry no field bit are tolerated.
    const std::vector<int> fieldless = {4, 10, 11, 14, 20, 21, 24, 34, 35, 36, 37, 44, 54, 58, 59};
    std::vector<int> blanks = with({{9, 3}, {19, 3}});
    for (int p : fieldless) blanks[p] = 3;
    std::vector<int> fortyOne(60, 3);
    fortyOne[0] = 2;
    for (int p = 1; p < 20; ++p) fortyOne[p] = clean[p];

    const struct {
        const char* name;
        std::vector<int> symbols;
        bool accepted;
    } cases[] = {
        {"17 unreadable, no field bit among them", blanks, true},
        {"41 unreadable", fortyOne, false},
        {"an unreadable minute bit", with({{6, 3}}), false},
        {"an unreadable leap-second bit", with({{57, 3}}), false},
        {"two markers missing", with({{9, 3}, {19, 3}}), true},
        {"three markers missing", with({{9, 3}, {19, 3}, {29, 3}}), false},
        {"marker position holding a 0", with({{29, 0}}), false},
        {"reference marker one late", with({{0, 0}, {1, 2}}), true},
        {"reference marker missing", with({{0, 3}}), false},
        {"one stray marker", with({{4, 2}}), true},
        {"two stray markers", with({{4, 2}, {11, 2}}), false},
        {"late marker at 10 exempts 10", with({{9, 0}, {10, 2}, {4, 2}}), true},
        {"late marker at 20 exempts 20", with({{19, 0}, {20, 2}, {4, 2}}), true},
        {"markers at 9 and 10: 10 is a stray", with({{10, 2}, {4, 2}}), false},
        {"markers at 19 and 20: 20 is a stray", with({{20, 2}}), true},
        {"closing marker unreadable", with({{59, 3}}), true},
        {"closing position holding data", with({{59, 0}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts(c.symbols), c.accepted) << c.name;
}

TEST(FrameSearch, FieldRanges) {
    auto fields = [](auto change) {
        Fields f;
        change(f);
        return encode(f);
    };
    const struct {
        const char* name;
        std::vector<int> symbols;
        bool accepted;
    } cases[] = {
        {"minute 59", fields([](Fields& f) { f.minuteTens = 50, f.minuteUnits = 9; }), true},
        {"minute 60", fields([](Fields& f) { f.minuteTens = 60, f.minuteUnits = 0; }), false},
        {"minute units 12", fields([](Fields& f) { f.minuteTens = 40, f.minuteUnits = 12; }), false},
        {"minute units 15 over 59", fields([](Fields& f) { f.minuteTens = 50, f.minuteUnits = 15; }), false},
        {"hour 23", fields([](Fields& f) { f.hourTens = 20, f.hourUnits = 3; }), true},
        {"hour 24", fields([](Fields& f) { f.hourTens = 20, f.hourUnits = 4; }), false},
        {"day 0", fields([](Fields& f) { f.dayOfYear = 0; }), false},
        {"day 366 of a common year", fields([](Fields& f) { f.dayOfYear = 366; }), false},
        {"day 366 of a leap year", fields([](Fields& f) { f.dayOfYear = 366, f.yearUnits = 4; }), true},
        {"hour units 10", fields([](Fields& f) { f.hourTens = 10, f.hourUnits = 10; }), false},
        {"day 367", fields([](Fields& f) { f.dayOfYear = 367; }), false},
        {"year tens 10", fields([](Fields& f) { f.yearTens = 10; }), false},
        {"year units 12", fields([](Fields& f) { f.yearUnits = 12; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts(c.symbols), c.accepted) << c.name;
}

TEST(FrameSearch, DecodesTheSmallFields) {
    const struct {
        bool positive;
        int tenths;
        int dst;
        bool leap;
        double dut1;
    } cases[] = {{true, 5, 3, true, 0.5}, {false, 7, 1, false, -0.7}, {true, 9, 2, false, 0.9},
                 {false, 0, 0, false, -0.0}};
    for (const auto& c : cases) {
        Fields fields;
        fields.dut1Positive = c.positive;
        fields.dut1Tenths = c.tenths;
        fields.dst = c.dst;
        fields.leap = c.leap;
        SymbolFeed f;
        f.feed(encode(fields));
        const WwvTime t = f.d().lastFrame();
        EXPECT_DOUBLE_EQ(t.dut1, c.dut1);
        EXPECT_EQ(std::signbit(t.dut1), std::signbit(c.dut1));
        EXPECT_EQ(t.dst, c.dst);
        EXPECT_EQ(t.leapSecond, c.leap);
    }
    // DUT1 is one BCD digit of tenths: 1.5 s is no reading.
    Fields beyond;
    beyond.dut1Tenths = 15;
    EXPECT_FALSE(accepts(encode(beyond)));
}

// The frame hands out its minute as UTC, reckoned from the day of the year
// (the seconds as an independent calendar gives them).
TEST(FrameSearch, TheFrameCarriesItsMinuteAsUtc) {
    const struct {
        const char* name;
        int hourTens, hourUnits, minuteTens, minuteUnits, dayOfYear, yearUnits;
        int64_t minuteUtc;
    } cases[] = {
        {"2026-12-14 12:34", 10, 2, 30, 4, 348, 6, 1797251640},
        {"2024-02-29 12:34, a leap day", 10, 2, 30, 4, 60, 4, 1709210040},
        {"2024-12-31 23:59, the last of a leap year", 20, 3, 50, 9, 366, 4, 1735689540},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fields fields;
        fields.hourTens = c.hourTens;
        fields.hourUnits = c.hourUnits;
        fields.minuteTens = c.minuteTens;
        fields.minuteUnits = c.minuteUnits;
        fields.dayOfYear = c.dayOfYear;
        fields.yearUnits = c.yearUnits;
        SymbolFeed f;
        f.feed(encode(fields));
        ASSERT_TRUE(f.d().lastFrame().valid);
        EXPECT_EQ(f.d().lastFrame().minuteUtc, c.minuteUtc);
    }
}

// What the search judges, in both layouts, on frames sent as the layout
// table has them (frames::encodeFrame): the reference and the markers, the
// always-zero seconds, every field bit read, and each field in range.
namespace judged {

using frames::Field;
using frames::FieldValues;
using frames::Layout;
using Symbols = std::array<frames::Symbol, frames::kFrameLength>;

enum class Verdict { kTaken, kRejected, kNotSent };
constexpr Verdict kTaken = Verdict::kTaken, kRejected = Verdict::kRejected;

// The first second of `field` that carries a 0 as sent.
int zeroBitOf(const Layout& layout, const Symbols& sent, Field field) {
    for (int i = 0; i < layout.bitCount; ++i) {
        const frames::FieldBit& b = layout.bits[i];
        if (b.field == field && sent[b.position] == frames::kZero) return b.position;
    }
    return -1;
}

void noFieldChange(FieldValues&) {}
void noSymbolChange(const Layout&, Symbols&) {}

struct Case {
    const char* name;
    void (*values)(FieldValues&);
    void (*symbols)(const Layout&, Symbols&);
    Verdict classic, nist;
};

}  // namespace judged

TEST(FrameSearch, WhatTheSearchJudgesInEitherLayout) {
    using namespace judged;
    using frames::kMarker, frames::kNoPulse, frames::kOne, frames::kUnreadable, frames::kZero;
    const Case cases[] = {
        {"a minute as sent", noFieldChange, noSymbolChange, kTaken, kTaken},
        {"minute units 12: 52 by its sum, but no digit",
         [](FieldValues& v) { v[Field::MinuteTens] = 4, v[Field::MinuteUnits] = 12; },
         noSymbolChange, kRejected, kRejected},
        {"day units 12: 352 by its sum, but no digit",
         [](FieldValues& v) { v[Field::DayTens] = 4, v[Field::DayUnits] = 12; }, noSymbolChange,
         kRejected, kRejected},
        {"minute 60", [](FieldValues& v) { v[Field::MinuteTens] = 6, v[Field::MinuteUnits] = 0; },
         noSymbolChange, kRejected, kRejected},
        {"hour 24", [](FieldValues& v) { v[Field::HourTens] = 2, v[Field::HourUnits] = 4; },
         noSymbolChange, kRejected, kRejected},
        {"day 0",
         [](FieldValues& v) { v[Field::DayHundreds] = v[Field::DayTens] = v[Field::DayUnits] = 0; },
         noSymbolChange, kRejected, kRejected},
        {"day 366 of a common year",
         [](FieldValues& v) { v[Field::DayTens] = 6, v[Field::DayUnits] = 6; }, noSymbolChange,
         kRejected, kRejected},
        {"day 366 of a leap year",
         [](FieldValues& v) {
             v[Field::DayTens] = 6, v[Field::DayUnits] = 6, v[Field::YearUnits] = 4;
         },
         noSymbolChange, kTaken, kTaken},
        // The NIST layout sends the tenths in three bits.
        {"DUT1 of 10 tenths", [](FieldValues& v) { v[Field::Dut1Tenths] = 10; }, noSymbolChange,
         kRejected, Verdict::kNotSent},
        {"a marker unreadable", noFieldChange,
         [](const Layout&, Symbols& s) { s[19] = kUnreadable; }, kTaken, kTaken},
        {"two markers lost", noFieldChange,
         [](const Layout&, Symbols& s) { s[19] = kNoPulse, s[29] = kUnreadable; }, kTaken, kTaken},
        {"three markers unreadable", noFieldChange,
         [](const Layout&, Symbols& s) { s[9] = s[19] = s[29] = kUnreadable; }, kRejected,
         kRejected},
        {"a marker read as a 0", noFieldChange, [](const Layout&, Symbols& s) { s[19] = kZero; },
         kRejected, kRejected},
        {"a marker one late", noFieldChange,
         [](const Layout&, Symbols& s) { s[19] = kZero, s[20] = kMarker; }, kTaken, kRejected},
        {"the closing marker unreadable", noFieldChange,
         [](const Layout&, Symbols& s) { s[59] = kUnreadable; }, kTaken, kTaken},
        {"the closing marker read as data", noFieldChange,
         [](const Layout&, Symbols& s) { s[59] = kZero; }, kRejected, kRejected},
        {"second 0 unreadable", noFieldChange,
         [](const Layout&, Symbols& s) { s[0] = kUnreadable; }, kRejected, kTaken},
        {"second 0 and the closing marker unreadable", noFieldChange,
         [](const Layout&, Symbols& s) { s[0] = s[59] = kUnreadable; }, kRejected, kRejected},
        {"a 1 in an always-zero second", noFieldChange,
         [](const Layout& l, Symbols& s) { s[l.zeros[0]] = kOne; }, kTaken, kRejected},
        {"a marker in an always-zero second", noFieldChange,
         [](const Layout& l, Symbols& s) { s[l.zeros[0]] = kMarker; }, kTaken, kRejected},
        {"markers in two always-zero seconds", noFieldChange,
         [](const Layout& l, Symbols& s) { s[l.zeros[0]] = s[l.zeros[1]] = kMarker; }, kRejected,
         kRejected},
        {"a minute bit unreadable", noFieldChange,
         [](const Layout& l, Symbols& s) { s[zeroBitOf(l, s, Field::MinuteUnits)] = kUnreadable; },
         kRejected, kRejected},
        {"a minute bit's pulse lost", noFieldChange,
         [](const Layout& l, Symbols& s) { s[zeroBitOf(l, s, Field::MinuteUnits)] = kNoPulse; },
         kRejected, kRejected},
        {"a marker in a minute bit sent as 0", noFieldChange,
         [](const Layout& l, Symbols& s) { s[zeroBitOf(l, s, Field::MinuteUnits)] = kMarker; },
         kTaken, kRejected},
    };
    for (const auto& c : cases) {
        for (const Layout* layout : frames::kLayouts) {
            const Verdict expected = layout->referenceIsHole ? c.nist : c.classic;
            if (expected == Verdict::kNotSent) continue;
            SCOPED_TRACE(std::string(c.name) + " in the " + layout->name + " layout");
            FieldValues values = frames::fieldValuesOf(34, 12, 348, 26, true, 5, 2, true);
            c.values(values);
            Symbols symbols{};
            frames::encodeFrame(*layout, values, symbols);
            c.symbols(*layout, symbols);
            SymbolHistory history(kSecond);
            for (int p = 0; p < frames::kFrameLength; ++p) history.append(symbols[p], p * kSecond);
            FrameReading frame;
            const bool taken = FrameSearch{}.search(history, frame);
            EXPECT_EQ(taken, expected == kTaken);
            if (!taken || expected != kTaken) continue;
            EXPECT_EQ(frame.layout, layout);  // the same object, read in another file
            for (int d = 0; d < frames::kDigitFields; ++d) {
                EXPECT_EQ(frame.digits[d], values.value[d]);
            }
            EXPECT_DOUBLE_EQ(frame.dut1, 0.5);
            EXPECT_EQ(frame.dst, 2);
            EXPECT_TRUE(frame.leapWarning);
        }
    }
}

TEST(FrameSearch, AWindowStartingOnALaterMarkerIsRejected) {
    // Two clean minutes, then the first 9 seconds of a third: the window that
    // starts at the second minute's position 9 passes every marker test.
    Fields a, b;
    b.minuteUnits = 5;
    std::vector<int> symbols = encode(a);
    const std::vector<int> second = encode(b);
    symbols.insert(symbols.end(), second.begin(), second.end());
    Fields c = b;
    c.minuteUnits = 6;
    const std::vector<int> third = encode(c);
    SymbolFeed f;
    f.feed(symbols);
    ASSERT_EQ(f.d().lastFrame().minute, 35);
    for (int p = 0; p < 30; ++p) {
        f.feed({third[p]});
        EXPECT_EQ(f.d().lastFrame().minute, 35) << p;
    }
}

// Live audio carries today's minute: a frame more than 25 hours from the
// clock handed in is misread. The clock is 2026-12-14 12:00 UTC, days before
// any day these tests run on, so the system clock is not the one read.
TEST(FrameSearch, PlausibilityAgainstTheClockHandedIn) {
    constexpr int64_t kMinute = 1797249600;
    const struct {
        int64_t clockAfterMinute;
        long long frameOffset;  // the frame's minute against kMinute
        bool accepted;
    } cases[] = {
        {0, 0, true},          {0, 90000, true},        {0, 90060, false},
        {0, -90000, true},     {0, -90060, false},      {1, 90000, true},
        {1, -90000, false},    {-1, -90000, true},      {-1, 90000, false},
    };
    for (const auto& c : cases) {
        platform::UtcFields u;
        platform::utcFieldsFromSeconds(kMinute + c.frameOffset, u);
        Fields fields;
        fields.minuteTens = u.minute / 10 * 10;
        fields.minuteUnits = u.minute % 10;
        fields.hourTens = u.hour / 10 * 10;
        fields.hourUnits = u.hour % 10;
        fields.dayOfYear = u.dayOfYear + 1;
        fields.yearTens = (u.yearsSince1900 - 100) / 10;
        fields.yearUnits = (u.yearsSince1900 - 100) % 10;
        DecoderOptions live = recordingOptions();
        live.checkSystemClock = true;
        live.utcNow = [&c] { return kMinute + c.clockAfterMinute; };
        SymbolFeed f(live);
        f.feed(encode(fields));
        EXPECT_EQ(f.d().lastFrame().valid, c.accepted)
            << c.frameOffset << " from a clock " << c.clockAfterMinute << " s after";
    }
}

TEST(FrameSearch, CallbackNeedsTheConfiguredConfidence) {
    DecoderOptions options = recordingOptions();
    options.minCallbackConfidence = 2;
    SymbolFeed f(options);
    f.feed(encode(Fields{}));
    EXPECT_TRUE(f.d().lastFrame().valid);
    EXPECT_TRUE(f.probe.frames.empty());
    Fields next;
    next.minuteUnits = 5;
    f.feed(encode(next));
    ASSERT_FALSE(f.probe.frames.empty());
    EXPECT_EQ(f.probe.frames.back().confidence, 2);
}

// ------------------------------------------------------------------ history

// A second stamped again within 0.6 s is the same second read again: the
// later reading replaces the entry, unless it is unreadable; a second apart
// (or stamped before the newest) is another entry.
TEST(SymbolHistory, TheLaterReadingOfASecondReplacesTheEntry) {
    using frames::kMarker, frames::kNoPulse, frames::kOne, frames::kUnreadable, frames::kZero;
    const struct {
        const char* name;
        frames::Symbol first, then;
        int thenMs;  // after the first
        int entries, held;
    } cases[] = {
        {"a marker read again as a 0", kMarker, kZero, 500, 1, kZero},
        {"a 0 read again as a marker", kZero, kMarker, 500, 1, kMarker},
        {"unreadable, then read", kUnreadable, kOne, 500, 1, kOne},
        {"no pulse, then a 0", kNoPulse, kZero, 500, 1, kZero},
        {"a marker, then no pulse", kMarker, kNoPulse, 500, 1, kNoPulse},
        {"read, then unreadable", kOne, kUnreadable, 500, 1, kOne},
        {"stamped a little before", kZero, kOne, -300, 1, kOne},
        {"the next second", kZero, kOne, 700, 2, kOne},
        {"stamped seconds before", kZero, kOne, -4000, 2, kOne},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SymbolHistory h(kSecond);
        const int64_t first = 10 * kSecond, then = first + c.thenMs * kSecond / 1000;
        h.record(c.first, first);
        EXPECT_EQ(h.record(c.then, then), c.entries == 1 ? -1 : 0);
        ASSERT_EQ(h.count(), c.entries);
        EXPECT_EQ(h.symbolAt(c.entries - 1, 0), c.held);
        const bool replaced = c.entries == 1 && c.held == c.then && c.held != c.first;
        EXPECT_EQ(h.startAt(c.entries - 1, 0), c.entries == 2 || replaced ? then : first);
    }
}

// ------------------------------------------------------------------ stability

// A digit is shown once it has held for three readings. One misread leaves
// it shown; a change that lasts takes it over, and is shown in turn once it
// has held for three.
TEST(DigitTrackers, AMisreadLeavesAHeldDigitAndAChangeTakesOver) {
    SymbolFeed f;
    std::string shown;
    for (int units : {3, 3, 3, 7, 3, 3, 7, 7, 7, 7}) {
        Fields fields;
        fields.minuteUnits = units;
        // Same frame time each round: found again, not a new minute.
        f.next = -200 * kSecond;
        f.feedOnce(encode(fields));
        shown += digitChar(f.d().digits()[1]);
    }
    EXPECT_EQ(shown, "--33333--7");
}

TEST(DigitTrackers, ConvergeOnTheThirdFindOfAFrame) {
    SymbolFeed f;
    std::vector<int> frame = encode(Fields{});
    f.feed(frame);
    EXPECT_EQ(f.d().digitFieldsConverged(), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f.d().digits()[i].stableCount, 1);
    f.feed({frame[0], frame[1]});  // the frame is found again after each
    EXPECT_EQ(f.d().digitFieldsConverged(), 9);
    std::string shown;
    for (int i = 0; i < 9; ++i) shown += digitChar(f.d().digits()[i]);
    EXPECT_EQ(shown, "341234826");  // minute, hour, day, year digits
}

TEST(DigitTrackers, AFrameWithADigitAboveNineAddsNoVote) {
    SymbolFeed f;
    Fields fields;
    fields.minuteTens = 40;
    fields.minuteUnits = 12;
    f.feed(encode(fields));
    EXPECT_FALSE(f.d().lastFrame().valid);
    EXPECT_EQ(f.d().digits()[1].value, -1);
    EXPECT_EQ(f.d().digits()[1].stableCount, 0);
}

// After 12:34, frames of the minutes given whose second 0 falls the given
// milliseconds after 12:34's: the confidence of the last.
int confidenceAfter(std::initializer_list<std::pair<int, int>> frames) {
    SymbolFeed f;
    f.feed(encode(Fields{}));
    const int64_t first = f.reference();
    for (const auto& [ms, minute] : frames) {
        Fields next;
        next.minuteUnits = minute - 30;
        f.next = first + int64_t{ms} * kSecond / 1000;
        f.feed(encode(next));
    }
    return f.d().lastFrame().confidence;
}

// The run goes on from the frame it last took: a frame out of step with it
// (a window a few seconds off) costs the run but leaves the frame to go on
// from, while one far from it (minutes lost), or its own second 0 read
// differently, becomes the frame to go on from.
TEST(Confidence, TheRunGoesOnFromTheFrameItLastTook) {
    const struct {
        const char* name;
        std::initializer_list<std::pair<int, int>> frames;  // ms after 12:34, minute
        int confidence;
    } cases[] = {
        {"12:35 a minute on", {{60000, 35}}, 2},
        {"12:35 a minute and a second on: a relock moved the second", {{61000, 35}}, 2},
        {"12:35 three seconds early", {{57000, 35}}, 1},
        {"12:35 three seconds early, then a minute on", {{57000, 35}, {60000, 35}}, 2},
        {"12:35 four seconds late, then a minute on", {{64000, 35}, {60000, 35}}, 2},
        {"12:35 three seconds before 12:34, then a minute on", {{-3000, 35}, {60000, 35}}, 2},
        {"12:37 three minutes on, then 12:38", {{180000, 37}, {240000, 38}}, 2},
        {"12:34's second read as 12:36, then 12:37", {{300, 36}, {60300, 37}}, 2},
        {"12:34's second read as 12:36, then 12:35", {{300, 36}, {60000, 35}}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(confidenceAfter(c.frames), c.confidence) << c.name;
}

TEST(Confidence, AFrameAMinuteLaterMustNameTheNextMinute) {
    SymbolFeed f;
    f.feed(encode(Fields{}));  // 12:34
    const int64_t first = f.reference();
    Fields misread;
    misread.minuteUnits = 6;  // a bit misread: 12:36 where 12:35 was sent
    f.next = first + 60 * kSecond;
    f.feed(encode(misread));
    EXPECT_EQ(f.d().lastFrame().minute, 36);
    EXPECT_EQ(f.d().lastFrame().confidence, 1);
    Fields next = misread;
    next.minuteUnits = 7;  // the run goes on from the misread frame, on its own
    f.next = first + 120 * kSecond;
    f.feed(encode(next));
    EXPECT_EQ(f.d().lastFrame().confidence, 2);
}

// A confirmed run foretells its next minutes: one too weak to read whole (a
// day bit unreadable, a DUT1 bit misread, a stray 1, a time-of-day pulse lost
// at the bottom of a fade) is still taken as the minute it must be, with what
// the run carries; not when a time-of-day bit read disagrees, not after a
// single frame that nothing confirmed, and not into another day, where DST,
// DUT1 and the date may change.
TEST(ForetoldMinute, AWeakMinuteOfAConfirmedRun) {
    auto at = [](int hour, int minute) {
        Fields f;
        f.hourTens = hour / 10 * 10;
        f.hourUnits = hour % 10;
        f.minuteTens = minute / 10 * 10;
        f.minuteUnits = minute % 10;
        return f;
    };
    const struct {
        const char* name;
        int hour, minute;  // the first frame's; the weak one is two minutes on
        bool confirmed;
        int timeBit;  // a minute-units second read wrong, or -1
        int lostBit;  // a minute-units second read as no pulse, or -1
        bool taken;
    } cases[] = {
        {"confirmed run", 12, 34, true, -1, -1, true},
        {"a time-of-day bit read wrong", 12, 34, true, 6, -1, false},
        {"a time-of-day pulse lost", 12, 34, true, -1, 6, true},
        {"one unconfirmed frame before", 12, 34, false, -1, -1, false},
        {"the weak minute is the next day's first", 23, 58, true, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SymbolFeed f;
        f.feed(encode(at(c.hour, c.minute)));
        std::vector<int> gap(60, frames::kUnreadable);
        f.feed(c.confirmed ? encode(at(c.hour, c.minute + 1)) : gap);
        const int weakMinute = (c.minute + 2) % 60;
        const int weakHour = c.minute + 2 >= 60 ? (c.hour + 1) % 24 : c.hour;
        Fields sent = at(weakHour, weakMinute);
        if (weakHour < c.hour) sent.dayOfYear += 1;
        std::vector<int> weak = encode(sent);
        weak[30] = frames::kUnreadable;  // day units: no strict reading
        weak[41] = 1 - weak[41];         // DUT1
        weak[4] = 1;                     // always zero
        if (c.timeBit >= 0) weak[c.timeBit] = 1 - weak[c.timeBit];
        if (c.lostBit >= 0) weak[c.lostBit] = frames::kNoPulse;
        const WwvTime before = f.d().lastFrame();
        f.feed(weak);
        const WwvTime after = f.d().lastFrame();
        if (!c.taken) {
            EXPECT_EQ(after.minute, before.minute);
            EXPECT_EQ(after.confidence, before.confidence);
            continue;
        }
        EXPECT_EQ(after.minute, weakMinute);
        EXPECT_EQ(after.hour, weakHour);
        EXPECT_EQ(after.dayOfYear, 348);
        EXPECT_DOUBLE_EQ(after.dut1, -0.3);
        EXPECT_EQ(after.confidence, 3);
    }
}

// Without a sure tick fit, a frame's second 0 is its own stamp, unless the
// minute's other seconds put it more than a block elsewhere: a second 0
// stamped two blocks early by a noise burst must not move the time decoded.
TEST(FrameEpoch, SecondZeroAsTheWholeMinuteBearsItOut) {
    const struct {
        const char* name;
        int64_t secondZeroOff;  // samples, against where the other seconds put it
        int64_t expectedOff;
    } cases[] = {
        {"on time", 0, 0},
        {"half a block early: its own stamp", -40, -40},
        {"two blocks early: the minute's", -160, 0},
        {"three blocks late: the minute's", 240, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SymbolFeed f;
        const int64_t secondZero = f.next;
        const std::vector<int> symbols = encode(Fields{});
        for (size_t i = 0; i < symbols.size(); ++i) {
            const int64_t start = f.next + (i == 0 ? c.secondZeroOff : 0);
            DecoderSeam::appendSymbol(f.d(), symbols[i], start);
            f.next += kSecond;
        }
        ASSERT_TRUE(DecoderSeam::search(f.d()));
        const double lag = WwvDecoder::kStampLagSeconds * 8000;
        EXPECT_DOUBLE_EQ(f.d().frameStartSample(),
                         static_cast<double>(secondZero + c.expectedOff) - lag);
    }
}

TEST(Confidence, CountsConsecutiveMinutesAndHoldsBetweenThem) {
    wwvgen::Config cfg = cleanConfig(8000, 6 * 60 + 5.0);
    cfg.noiseRms = 0.02f;
    DecoderProbe probe(8000.0f);
    probe.push(wwvgen::generate(cfg));
    // Warm-up cuts minute 0 short; minutes 1..5 complete at 59 s of each.
    ASSERT_FALSE(probe.frames.empty());
    int expected = 1;
    for (size_t i = 1; i < probe.frames.size(); ++i) {
        const int c = probe.frames[i].confidence;
        EXPECT_TRUE(c == expected || c == expected + 1) << i;
        expected = c;
    }
    EXPECT_EQ(probe.decoder.lastFrame().confidence, 5);
    EXPECT_EQ(probe.decoder.lastFrame().minute, 5);
}

// ------------------------------------------------------------------ UTC

TEST(Utc, CalendarOfAFrame) {
    const struct {
        int minuteTens, minuteUnits, hourTens, hourUnits, day, yearTens, yearUnits;
        long long utc;
    } cases[] = {
        {30, 0, 10, 2, 60, 2, 4, 1709209800},   // 2024-02-29 12:30
        {30, 0, 10, 2, 60, 2, 3, 1677673800},   // 2023-03-01 12:30
        {0, 0, 0, 0, 366, 0, 0, 978220800},     // 2000-12-31 00:00
    };
    for (const auto& c : cases) {
        Fields fields;
        fields.minuteTens = c.minuteTens;
        fields.minuteUnits = c.minuteUnits;
        fields.hourTens = c.hourTens;
        fields.hourUnits = c.hourUnits;
        fields.dayOfYear = c.day;
        fields.yearTens = c.yearTens;
        fields.yearUnits = c.yearUnits;
        SymbolFeed f;
        // Second 0's tick one sample short of 60 s before position 0, stamped
        // at its block's end.
        f.next = -(60 * kSecond - 1) + std::llround(WwvDecoder::kStampLagSeconds * 8000);
        f.feed(encode(fields));
        // No audio processed yet: one sample short of 60 s after second 0.
        EXPECT_EQ(f.d().currentUtc(), c.utc + 59) << c.day;
        EXPECT_EQ(f.d().currentUtcPoint().time_since_epoch(),
                  nanoseconds(c.utc * 1'000'000'000LL + 59'999'875'000LL));
    }
}

// Tracks, at every reported frame, the decoder's idea of UTC against the
// instant the generator says the audio has reached.
struct UtcCheck {
    int frames = 0;
    int wrong = 0;
};

UtcCheck decodeAndCompare(const wwvgen::Config& cfg) {
    DecoderProbe probe(static_cast<float>(cfg.sampleRate));
    UtcCheck check;
    probe.decoder.m_onFrame = [&](const WwvTime&) {
        ++check.frames;
        const double audioSeconds = static_cast<double>(probe.decoder.samplesProcessed()) /
                                    cfg.sampleRate / (1.0 + cfg.clockPpm * 1e-6);
        const double trueUtc = cfg.startUtcMs / 1000.0 + audioSeconds;
        const double decoded = std::chrono::duration<double>(
                                   probe.decoder.currentUtcPoint().time_since_epoch())
                                   .count();
        // The seconds' epochs come from the fit of the ticks.
        if (std::fabs(decoded - trueUtc) > 0.0005) ++check.wrong;
    };
    probe.push(wwvgen::generate(cfg));
    return check;
}

TEST(Utc, GeneratedRecordingsDecodeToTheTimeTheyCarry) {
    const struct {
        const char* name;
        int64_t startUtcMs;
        double seconds;
        float noise;
        bool real;
        int minFrames;
    } cases[] = {
        {"on the minute", 1797249600000LL, 185, 0.0f, false, 3},
        {"mid-minute, mid-second", 1797249600000LL + 23'456, 190, 0.05f, true, 3},
        {"leap day 2024", 1709209800000LL, 130, 0.02f, false, 2},
        {"new year's eve 2000 to 2001", 978307200000LL - 150'000, 250, 0.02f, true, 3},
    };
    for (const auto& c : cases) {
        wwvgen::Config cfg = cleanConfig(8000, c.seconds, c.startUtcMs);
        cfg.noiseRms = c.noise;
        if (c.real) cfg.enableRealBroadcast();
        const UtcCheck check = decodeAndCompare(cfg);
        EXPECT_GE(check.frames, c.minFrames) << c.name;
        EXPECT_EQ(check.wrong, 0) << c.name;
    }
}

TEST(Utc, DropOutsAndNoiseNeverGiveAWrongTime) {
    wwvgen::Config cfg = cleanConfig(8000, 600, 1797249600000LL + 7'000);
    cfg.enableRealBroadcast();
    cfg.noiseRms = 0.08f;
    cfg.dropouts = {{70, 4}, {200, 25}, {400, 1.5}};
    cfg.fadeDepthDb = 12;
    cfg.fadePeriodSeconds = 90;
    const UtcCheck check = decodeAndCompare(cfg);
    EXPECT_GE(check.frames, 4);
    EXPECT_EQ(check.wrong, 0);
}

TEST(Utc, AdvancesExactlyWithProcessedAudio) {
    const std::vector<float> audio = wwvgen::generate(cleanConfig(8000, 185));
    WwvDecoder d(8000.0f, recordingOptions());
    // Minute 0 lost its first seconds to warm-up; minute 1 is complete at 120 s.
    d.pushSamples(audio.data(), 8000 * 121);
    const long long first = d.currentUtc();
    ASSERT_EQ(first, 1797249600LL + 120);
    // 6000 blocks later, whether in one call or in many, fast or slow.
    for (int i = 0; i < 60; ++i) d.pushSamples(audio.data() + 8000 * (121 + i), 8000);
    EXPECT_EQ(d.currentUtc(), first + 60);
}

}  // namespace
