// The minute-frame layouts, as data: where the position markers sit, which
// seconds must carry a binary 0, and which seconds carry a bit of which field
// with what weight. The decoder, the generator (tools/wwvgen) and the tests
// all read these tables; nothing else spells a layout out.
//
// One symbol per second, position 0 starting the minute. Symbols:
//   0 short pulse (binary 0), 1 medium pulse (binary 1), 2 long pulse
//   (position marker), 3 unreadable, 4 no pulse at all.
//
// The NIST layout (WWV and WWVH as they are on the air). Pulses start 30 ms
// after the second: 0 is 170 ms of 100 Hz, 1 is 470 ms, a marker 770 ms.
// Second 0 carries no pulse, so the marker at 59 followed by that hole marks
// the minute. Every BCD digit is sent least significant bit first.
//
//   pos  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19
//        -  0 ds0 L  y1 y2 y4 y8 0  M m1 m2 m4 m8 0 m10 m20 m40 0 M
//   pos 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39
//       h1 h2 h4 h8 0 h10 h20 0  0  M d1 d2 d4 d8 0 d10 d20 d40 d80 M
//   pos 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59
//     d100 d200 0 0  0  0  0  0  0  M  s+ Y10 Y20 Y40 Y80 ds1 u1 u2 u4 M
//
//   - hole (no pulse), M marker, 0 always binary 0, m minute, h hour,
//   d day of year, y year units, Y year tens, s+ DUT1 sign (1 = positive),
//   u DUT1 magnitude in tenths of a second, ds0 daylight saving in effect at
//   00:00 UTC, ds1 in effect at 24:00 UTC, L leap second at the end of the
//   month.
//
// The classic layout, which this program decoded first: markers at 0, 9, 19,
// 29, 39, 49 and 59 (so two markers in a row start the minute), each of those
// at 0..49 allowed one position late; digits most significant bit first.
//
//   pos  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19
//        M m40 m20 m10 x m8 m4 m2 m1 M  x  x h20 h10 x h8 h4 h2 h1 M
//   pos 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39
//        x  x d200 d100 x d80 d40 d20 d10 M d8 d4 d2 d1 x  x  x  x  s+ M
//   pos 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59
//       u8 u4 u2 u1 x Y8 Y4 Y2 Y1 M y8 y4 y2 y1 x ds1 ds0 L  x M
//
//   x must not hold a marker (one stray is tolerated); Y year tens digit,
//   y year units digit.
//
// Daylight saving: both layouts fill the same two-bit status, 2 × ds1 + ds0:
// 0 standard time, 1 DST ends today, 2 DST begins today, 3 DST in effect.
#pragma once

#include <cstdint>

namespace frames {

constexpr int kFrameLength = 60;

enum Symbol : int8_t { kZero = 0, kOne = 1, kMarker = 2, kUnreadable = 3, kNoPulse = 4 };

// The fields a frame carries. The first nine are the decimal digits of the
// time, in the order the digit trackers keep them.
enum class Field : uint8_t {
    MinuteTens,
    MinuteUnits,
    HourTens,
    HourUnits,
    DayHundreds,
    DayTens,
    DayUnits,
    YearTens,
    YearUnits,
    Dut1Positive,
    Dut1Tenths,
    DaylightSaving,  // 2 × ds1 + ds0
    LeapWarning,
};
constexpr int kDigitFields = 9;
constexpr int kFieldCount = 13;

// One second that carries a bit of a field: a 1 there adds `weight` to the
// field's value.
struct FieldBit {
    int8_t position;
    Field field;
    int8_t weight;
};

enum class LayoutId : uint8_t { Classic, Nist };

struct Layout {
    LayoutId id;
    const char* name;
    // Markers other than the minute's reference, which is described apart.
    const int8_t* markers;
    int markerCount;
    // Classic: a marker at position 0. NIST: no pulse at position 0.
    bool referenceIsHole;
    // Classic: each marker before 59 may sit one position late.
    bool markersMayBeLate;
    // Seconds that must not hold a marker (classic) or must hold binary 0 (NIST).
    const int8_t* zeros;
    int zeroCount;
    // Classic: one stray marker among the zeros is tolerated, and a marker in
    // a field's second reads as binary 0. NIST (strict): a zero second holds
    // no 1 and no marker, and a field bit must read 0 or 1.
    bool strict;
    const FieldBit* bits;
    int bitCount;
};

namespace detail {

inline constexpr int8_t kClassicMarkers[] = {9, 19, 29, 39, 49, 59};
inline constexpr int8_t kClassicZeros[] = {4, 10, 11, 14, 20, 21, 24, 34, 35, 36, 37, 44, 54, 58};
inline constexpr FieldBit kClassicBits[] = {
    {1, Field::MinuteTens, 4},     {2, Field::MinuteTens, 2},     {3, Field::MinuteTens, 1},
    {5, Field::MinuteUnits, 8},    {6, Field::MinuteUnits, 4},    {7, Field::MinuteUnits, 2},
    {8, Field::MinuteUnits, 1},    {12, Field::HourTens, 2},      {13, Field::HourTens, 1},
    {15, Field::HourUnits, 8},     {16, Field::HourUnits, 4},     {17, Field::HourUnits, 2},
    {18, Field::HourUnits, 1},     {22, Field::DayHundreds, 2},   {23, Field::DayHundreds, 1},
    {25, Field::DayTens, 8},       {26, Field::DayTens, 4},       {27, Field::DayTens, 2},
    {28, Field::DayTens, 1},       {30, Field::DayUnits, 8},      {31, Field::DayUnits, 4},
    {32, Field::DayUnits, 2},      {33, Field::DayUnits, 1},      {38, Field::Dut1Positive, 1},
    {40, Field::Dut1Tenths, 8},    {41, Field::Dut1Tenths, 4},    {42, Field::Dut1Tenths, 2},
    {43, Field::Dut1Tenths, 1},    {45, Field::YearTens, 8},      {46, Field::YearTens, 4},
    {47, Field::YearTens, 2},      {48, Field::YearTens, 1},      {50, Field::YearUnits, 8},
    {51, Field::YearUnits, 4},     {52, Field::YearUnits, 2},     {53, Field::YearUnits, 1},
    {55, Field::DaylightSaving, 2}, {56, Field::DaylightSaving, 1}, {57, Field::LeapWarning, 1},
};

inline constexpr int8_t kNistMarkers[] = {9, 19, 29, 39, 49, 59};
inline constexpr int8_t kNistZeros[] = {1, 8, 14, 18, 24, 27, 28, 34, 42, 43, 44, 45, 46, 47, 48};
inline constexpr FieldBit kNistBits[] = {
    {2, Field::DaylightSaving, 1}, {3, Field::LeapWarning, 1},    {4, Field::YearUnits, 1},
    {5, Field::YearUnits, 2},      {6, Field::YearUnits, 4},      {7, Field::YearUnits, 8},
    {10, Field::MinuteUnits, 1},   {11, Field::MinuteUnits, 2},   {12, Field::MinuteUnits, 4},
    {13, Field::MinuteUnits, 8},   {15, Field::MinuteTens, 1},    {16, Field::MinuteTens, 2},
    {17, Field::MinuteTens, 4},    {20, Field::HourUnits, 1},     {21, Field::HourUnits, 2},
    {22, Field::HourUnits, 4},     {23, Field::HourUnits, 8},     {25, Field::HourTens, 1},
    {26, Field::HourTens, 2},      {30, Field::DayUnits, 1},      {31, Field::DayUnits, 2},
    {32, Field::DayUnits, 4},      {33, Field::DayUnits, 8},      {35, Field::DayTens, 1},
    {36, Field::DayTens, 2},       {37, Field::DayTens, 4},       {38, Field::DayTens, 8},
    {40, Field::DayHundreds, 1},   {41, Field::DayHundreds, 2},   {50, Field::Dut1Positive, 1},
    {51, Field::YearTens, 1},      {52, Field::YearTens, 2},      {53, Field::YearTens, 4},
    {54, Field::YearTens, 8},      {55, Field::DaylightSaving, 2}, {56, Field::Dut1Tenths, 1},
    {57, Field::Dut1Tenths, 2},    {58, Field::Dut1Tenths, 4},
};

}  // namespace detail

// inline: one object each in the whole program, so that a frame's layout
// is the same pointer in every file that reads it.
inline constexpr Layout kClassic{LayoutId::Classic,
                          "classic",
                          detail::kClassicMarkers,
                          6,
                          false,
                          true,
                          detail::kClassicZeros,
                          14,
                          false,
                          detail::kClassicBits,
                          39};

inline constexpr Layout kNist{LayoutId::Nist,
                       "NIST",
                       detail::kNistMarkers,
                       6,
                       true,
                       false,
                       detail::kNistZeros,
                       15,
                       true,
                       detail::kNistBits,
                       38};

inline constexpr const Layout* kLayouts[] = {&kClassic, &kNist};

static_assert(sizeof(detail::kClassicBits) / sizeof(FieldBit) == 39, "classic field bits");
static_assert(sizeof(detail::kNistBits) / sizeof(FieldBit) == 38, "NIST field bits");
static_assert(sizeof(detail::kClassicZeros) == 14 && sizeof(detail::kNistZeros) == 15,
              "zero positions");

// What one frame carries, as plain numbers: the fields' values before any
// check of their ranges.
struct FieldValues {
    int value[kFieldCount] = {};
    int operator[](Field f) const { return value[static_cast<int>(f)]; }
    int& operator[](Field f) { return value[static_cast<int>(f)]; }
};

// The fields of a minute as sent: the time of day and the date digit by
// digit, DUT1 as its sign and tenths.
inline FieldValues fieldValuesOf(int minute, int hour, int dayOfYear, int year,
                                 bool dut1Positive, int dut1Tenths, int dst, bool leapWarning) {
    FieldValues v;
    v[Field::MinuteTens] = minute / 10;
    v[Field::MinuteUnits] = minute % 10;
    v[Field::HourTens] = hour / 10;
    v[Field::HourUnits] = hour % 10;
    v[Field::DayHundreds] = dayOfYear / 100;
    v[Field::DayTens] = dayOfYear / 10 % 10;
    v[Field::DayUnits] = dayOfYear % 10;
    v[Field::YearTens] = year / 10;
    v[Field::YearUnits] = year % 10;
    v[Field::Dut1Positive] = dut1Positive ? 1 : 0;
    v[Field::Dut1Tenths] = dut1Tenths;
    v[Field::DaylightSaving] = dst;
    v[Field::LeapWarning] = leapWarning ? 1 : 0;
    return v;
}

// The bits of one field of a layout for a value, in the layout's own weights;
// `set(position, bit)` receives each of them.
template <typename SetBit>
constexpr void encodeField(const Layout& layout, Field field, int value, SetBit set) {
    for (int i = 0; i < layout.bitCount; ++i) {
        const FieldBit& b = layout.bits[i];
        if (b.field != field) continue;
        const bool one = (value & b.weight) != 0;
        set(b.position, one ? 1 : 0);
    }
}

// The 60 symbols of a frame in a layout: markers, the reference, zeros and
// every field bit. Values must fit their fields' weights.
template <typename Symbols>
constexpr void encodeFrame(const Layout& layout, const FieldValues& values, Symbols& out) {
    for (int p = 0; p < kFrameLength; ++p) out[p] = kZero;
    for (int i = 0; i < layout.markerCount; ++i) out[layout.markers[i]] = kMarker;
    out[0] = layout.referenceIsHole ? kNoPulse : kMarker;
    for (int f = 0; f < kFieldCount; ++f) {
        encodeField(layout, static_cast<Field>(f), values.value[f],
                    [&out](int position, int bit) { out[position] = static_cast<Symbol>(bit); });
    }
}

}  // namespace frames
