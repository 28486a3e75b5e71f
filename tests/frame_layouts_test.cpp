// The frame layout table against frames written out by hand from the layout
// pictures in frame_layouts.h, so that a slip in the table cannot hide behind
// code that reads the same table.
#include "decoder/frame_layouts.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using frames::Field;

// '0', '1', 'M' for a marker, '-' for no pulse; a space after every ten.
std::string frameText(const frames::Layout& layout, const frames::FieldValues& v) {
    std::array<int, frames::kFrameLength> symbols{};
    frames::encodeFrame(layout, v, symbols);
    std::string text;
    for (int p = 0; p < frames::kFrameLength; ++p) {
        if (p > 0 && p % 10 == 0) text += ' ';
        text += "01M?-"[symbols[p]];
    }
    return text;
}

std::vector<int> onesOf(const frames::Layout& layout, Field field, int value) {
    std::vector<int> ones;
    frames::encodeField(layout, field, value, [&](int position, int bit) {
        if (bit) ones.push_back(position);
    });
    return ones;
}

}  // namespace

TEST(FrameLayouts, GoldenFrames) {
    struct Case {
        const frames::Layout* layout;
        frames::FieldValues values;
        const char* frame;
    };
    // 2026-12-14 12:34 (day 348), DUT1 -0.3 s, DST begins today, leap second
    // warning; 2024-12-31 23:59 (day 366), DUT1 +0.7 s, DST ends today.
    const frames::FieldValues noon = frames::fieldValuesOf(34, 12, 348, 26, false, 3, 2, true);
    const frames::FieldValues newYear = frames::fieldValuesOf(59, 23, 366, 24, true, 7, 1, false);
    const Case cases[] = {
        {&frames::kNist, noon, "-00101100M 001001100M 010001000M 000100010M 110000000M 001001110M"},
        {&frames::kNist, newYear,
         "-01000100M 100101010M 110000100M 011000110M 110000000M 101000111M"},
        {&frames::kClassic, noon,
         "M01100100M 000100010M 001100100M 100000000M 001100010M 011001010M"},
        {&frames::kClassic, newYear,
         "M10101001M 001000011M 001100110M 011000001M 011100010M 010000100M"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frameText(*c.layout, c.values), c.frame) << c.layout->name;
}

// Every second of the minute has exactly one role: the reference, a marker, a
// fixed zero or one bit of one field.
TEST(FrameLayouts, EverySecondHasOneRole) {
    for (const frames::Layout* layout : frames::kLayouts) {
        std::array<int, frames::kFrameLength> roles{};
        ++roles[0];
        for (int i = 0; i < layout->markerCount; ++i) ++roles[layout->markers[i]];
        for (int i = 0; i < layout->zeroCount; ++i) ++roles[layout->zeros[i]];
        for (int i = 0; i < layout->bitCount; ++i) ++roles[layout->bits[i].position];
        for (int p = 0; p < frames::kFrameLength; ++p)
            EXPECT_EQ(roles[p], 1) << layout->name << " position " << p;
    }
}

// The two-bit daylight-saving status (2 x ds1 + ds0) and DUT1's sign and
// magnitude land on the seconds each layout gives them.
TEST(FrameLayouts, DaylightSavingAndDut1Bits) {
    struct Case {
        const frames::Layout* layout;
        Field field;
        int value;
        std::vector<int> ones;
    };
    const Case cases[] = {
        {&frames::kNist, Field::DaylightSaving, 0, {}},
        {&frames::kNist, Field::DaylightSaving, 1, {2}},   // ds0: in effect at 00:00
        {&frames::kNist, Field::DaylightSaving, 2, {55}},  // ds1: in effect at 24:00
        {&frames::kNist, Field::DaylightSaving, 3, {2, 55}},
        {&frames::kNist, Field::Dut1Positive, 1, {50}},
        {&frames::kNist, Field::Dut1Tenths, 5, {56, 58}},
        {&frames::kNist, Field::Dut1Tenths, 7, {56, 57, 58}},
        {&frames::kNist, Field::LeapWarning, 1, {3}},
        {&frames::kClassic, Field::DaylightSaving, 1, {56}},
        {&frames::kClassic, Field::DaylightSaving, 2, {55}},
        {&frames::kClassic, Field::Dut1Positive, 1, {38}},
        {&frames::kClassic, Field::Dut1Tenths, 9, {40, 43}},
        {&frames::kClassic, Field::LeapWarning, 1, {57}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(onesOf(*c.layout, c.field, c.value), c.ones)
            << c.layout->name << " field " << static_cast<int>(c.field) << " = " << c.value;
    }
}
