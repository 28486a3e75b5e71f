#include "minute_decision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "frame_decoder.h"
#include "calendar.h"

namespace {

using frames::Field;
using frames::Layout;

constexpr int kFrameLength = frames::kFrameLength;
constexpr int kMinutesOfDay = 1440;
constexpr double kNever = -std::numeric_limits<double>::infinity();
// Candidates weighed whole, at most, before the best bound left stands for
// the runner-up.
constexpr int kMostWeighed = 48;

int slotOf(frames::Symbol s) { return s == frames::kNoPulse ? 3 : static_cast<int>(s); }

// The date digits, in the order of dateDigits().
constexpr Field kDateFields[] = {Field::DayHundreds, Field::DayTens, Field::DayUnits,
                                 Field::YearTens, Field::YearUnits};
constexpr int kDateDigits = 5;
// The fields held for the minutes heard, and how many values each can take.
constexpr Field kHeldFields[] = {Field::Dut1Positive, Field::Dut1Tenths, Field::DaylightSaving,
                                 Field::LeapWarning};
constexpr int kHeldValues[] = {2, 10, 4, 2};
constexpr int kHeldFieldCount = 4;
constexpr int kLeapField = 3;
constexpr double kChangeNats = 4.0;

std::array<int, kDateDigits> dateDigits(int day, int year) {
    return {day / 100, day / 10 % 10, day % 10, year / 10, year % 10};
}

int daysIn(int year) { return platform::isLeapYear(2000 + year) ? 366 : 365; }

// The largest value a field's bits can send in a layout (NIST: DUT1 to 0.7).
int largestSent(const Layout& layout, Field field) {
    int sum = 0;
    for (int i = 0; i < layout.bitCount; ++i)
        sum += layout.bits[i].field == field ? layout.bits[i].weight : 0;
    return sum;
}

// What the frames of one layout send where no field is: markers, the
// reference and the zeros; -1 at a field's bit.
std::array<int, kFrameLength> fixedSymbols(const Layout& layout) {
    std::array<frames::Symbol, kFrameLength> sent{};
    frames::encodeFrame(layout, frames::FieldValues{}, sent);
    std::array<int, kFrameLength> fixed{};
    for (int p = 0; p < kFrameLength; ++p) fixed[p] = slotOf(sent[p]);
    for (int i = 0; i < layout.bitCount; ++i) fixed[layout.bits[i].position] = -1;
    return fixed;
}

// The seconds held, as one layout reads them with one second as a second 0:
// each minute's evidence for every value of every field.
struct Reading {
    const Layout* layout;
    int64_t first;  // the second 0 of minute 0, perhaps before the oldest held
    int minutes;
    double fixed = 0;  // markers, reference, zeros
    // Per minute: [minute of the hour], [hour], [date digit][value].
    std::vector<std::array<double, 60>> minuteOf;
    std::vector<std::array<double, 24>> hourOf;
    std::vector<std::array<std::array<double, 10>, kDateDigits>> dateOf;
    // The held fields' evidence summed over the minutes before j
    // (heldBefore[j][field][value]); at the day's first minute c, the held
    // fields at their best values before it and after (heldAt[c]; c =
    // minutes: none in the minutes held), of which the leap warning's part
    // of what changing there gains (leapGain[c]).
    std::vector<std::array<std::array<double, 10>, kHeldFieldCount>> heldBefore;
    std::vector<double> heldAt, leapGain;
    // Each held field's value from the midnight at c on (before it too, where
    // it does not change), and the warning's over all the minutes.
    std::vector<std::array<int, kHeldFieldCount>> heldValueAt;
    int leapWhole = 0;
    // The date digits summed over the minutes before a midnight at minute c
    // (dateBefore[c]), and no date does better than dateBound[c].
    std::vector<std::array<std::array<double, 10>, kDateDigits>> dateBefore;
    std::vector<double> dateBound;
    // Hour prefix sums: hourBefore[h][j] over the minutes before j.
    std::vector<std::array<double, 24>> hourBefore;
    std::array<double, 60> minuteRun{};  // minute 0 at each minute of the hour
};

struct Candidate {
    double bound;
    int reading;
    int minuteOfDay;  // of minute 0
};

struct Weighed {
    double logLikelihood = kNever;
    long long key = 0;  // Unix seconds of the first second heard: one time, one key
    int reading = -1, minuteOfDay = 0, day = 0, year = 0;
    bool warningKept = false;  // the leap warning may not change at its midnight
};

// The best time, and the best with another key.
struct Standing {
    Weighed best, other;
    void offer(const Weighed& w) {
        if (w.logLikelihood > best.logLikelihood) {
            if (w.key != best.key) other = best;
            best = w;
        } else if (w.key != best.key && w.logLikelihood > other.logLikelihood) {
            other = w;
        }
    }
};

}  // namespace

int confidenceOfMargin(double margin) {
    if (!(margin >= MinuteDecision::kTrustedMargin)) return 0;
    return margin >= MinuteDecision::kSureMargin ? 3 : 2;
}

MinuteDecision::MinuteDecision() : m_held(kSecondsHeld), m_starts(kSecondsHeld) {}

void MinuteDecision::onSecond(const SecondEvidence& evidence, int64_t secondStart) {
    ++m_count;
    replaceNewest(evidence, secondStart);
}

void MinuteDecision::replaceNewest(const SecondEvidence& evidence, int64_t secondStart) {
    if (m_count == 0) return;
    const int slot = static_cast<int>((m_count - 1) % kSecondsHeld);
    const frames::Symbol sent[4] = {frames::kZero, frames::kOne, frames::kMarker, frames::kNoPulse};
    float best = evidence.of(sent[0]);
    for (frames::Symbol s : sent) best = std::max(best, evidence.of(s));
    Held& held = m_held[slot];
    for (int k = 0; k < 4; ++k) held.of[k] = std::max(evidence.of(sent[k]) - best, -kMostEvidence);
    m_starts[slot] = secondStart;
}

void MinuteDecision::restart() { m_count = 0; }

void MinuteDecision::moveStarts(int64_t by) {
    for (int64_t& start : m_starts) start += by;
}

namespace {

struct Seconds {
    const std::vector<MinuteDecision::Held>& held;
    int64_t oldest, count;
    const MinuteDecision::Held* at(int64_t k) const {
        if (k < oldest || k >= count) return nullptr;
        return &held[static_cast<size_t>(k % MinuteDecision::kSecondsHeld)];
    }
};

double fieldInMinute(const Layout& layout, const Seconds& s, int64_t second0, Field field,
                     int value) {
    double sum = 0;
    for (int i = 0; i < layout.bitCount; ++i) {
        const frames::FieldBit& b = layout.bits[i];
        if (b.field != field) continue;
        const MinuteDecision::Held* h = s.at(second0 + b.position);
        if (h != nullptr) sum += h->of[(value & b.weight) != 0 ? 1 : 0];
    }
    return sum;
}

// Each digit at its best value before the midnight and its best after, the
// digits apart: no date, carried or not, does better.
void boundDates(Reading& r) {
    r.dateBefore.assign(r.minutes + 1, {});
    for (int j = 0; j < r.minutes; ++j) {
        for (int d = 0; d < kDateDigits; ++d) {
            for (int v = 0; v < 10; ++v)
                r.dateBefore[j + 1][d][v] = r.dateBefore[j][d][v] + r.dateOf[j][d][v];
        }
    }
    r.dateBound.assign(r.minutes + 1, 0.0);
    const auto& total = r.dateBefore[r.minutes];
    for (int c = 0; c <= r.minutes; ++c) {
        for (int d = 0; d < kDateDigits; ++d) {
            double before = kNever, after = kNever;
            for (int v = 0; v < 10; ++v) {
                before = std::max(before, r.dateBefore[c][d][v]);
                after = std::max(after, total[d][v] - r.dateBefore[c][d][v]);
            }
            r.dateBound[c] += before + after;
        }
    }
}

// The minute, of those held, that is the first of the next day.
int midnightOf(const Reading& r, int minuteOfDay) {
    return std::min(kMinutesOfDay - minuteOfDay, r.minutes);
}

// A held field at its best value over the minutes from j on to k, and that
// value.
double heldBest(const Reading& r, int field, int j, int k, int* value = nullptr) {
    const int values =
        std::min(kHeldValues[field], largestSent(*r.layout, kHeldFields[field]) + 1);
    double best = kNever;
    for (int v = 0; v < values; ++v) {
        const double sum = r.heldBefore[k][field][v] - r.heldBefore[j][field][v];
        if (sum <= best) continue;
        best = sum;
        if (value != nullptr) *value = v;
    }
    return best;
}

// The stations change DUT1 and daylight saving time only at 00:00 UTC, and
// the leap-second warning only as a month begins (on through the month
// whose last second is the leap second). At most one midnight falls in the
// minutes held, and each field may take another value from it on, where
// the minutes after it bear that out by more than kChangeNats: DUT1 changes
// some six times a year, daylight saving time twice, the warning at most
// twice, so that a change at any one midnight is rarer than 1 in 50.
void weighHeld(Reading& r) {
    r.heldAt.assign(r.minutes + 1, 0.0);
    r.leapGain.assign(r.minutes + 1, 0.0);
    r.heldValueAt.assign(r.minutes + 1, {});
    for (int f = 0; f < kHeldFieldCount; ++f) {
        int wholeValue = 0;
        const double whole = heldBest(r, f, 0, r.minutes, &wholeValue);
        if (f == kLeapField) r.leapWhole = wholeValue;
        for (int c = 0; c <= r.minutes; ++c) {
            int after = wholeValue;
            const double changed =
                c == r.minutes ? kNever
                               : heldBest(r, f, 0, c) + heldBest(r, f, c, r.minutes, &after) -
                                     kChangeNats;
            const bool change = changed > whole;
            r.heldAt[c] += change ? changed : whole;
            r.heldValueAt[c][f] = change ? after : wholeValue;
            if (f == kLeapField) r.leapGain[c] = change ? changed - whole : 0.0;
        }
    }
}

// Day `day` (1..366) of year `year` (2000 + year) is the first of a month:
// a table for common years and one for leap years, as the calendar has them.
bool firstOfMonth(int day, int year) {
    using Firsts = std::array<std::array<bool, 367>, 2>;
    static const Firsts firsts = [] {
        Firsts t{};
        for (int leap : {0, 1}) {
            for (int d = 1; d <= 365 + leap; ++d) {
                const long long midnight = minuteUnixSeconds(0, 0, d, leap ? 24 : 25);
                platform::UtcFields f;
                t[leap][d] = platform::utcFieldsFromSeconds(midnight, f) && f.dayOfMonth == 1;
            }
        }
        return t;
    }();
    return firsts[platform::isLeapYear(2000 + year) ? 1 : 0][day];
}

Reading readAs(const Layout& layout, const Seconds& s, int64_t first) {
    Reading r;
    r.layout = &layout;
    r.first = first;
    r.minutes = static_cast<int>((s.count - first + kFrameLength - 1) / kFrameLength);
    const std::array<int, kFrameLength> fixed = fixedSymbols(layout);
    r.minuteOf.resize(r.minutes);
    r.hourOf.resize(r.minutes);
    r.dateOf.resize(r.minutes);
    r.heldBefore.assign(r.minutes + 1, {});
    for (int j = 0; j < r.minutes; ++j) {
        const int64_t zero = first + int64_t{kFrameLength} * j;
        for (int p = 0; p < kFrameLength; ++p) {
            const MinuteDecision::Held* h = s.at(zero + p);
            if (h != nullptr && fixed[p] >= 0) r.fixed += h->of[fixed[p]];
        }
        double tens[6], units[10];
        for (int v = 0; v < 10; ++v)
            units[v] = fieldInMinute(layout, s, zero, Field::MinuteUnits, v);
        for (int v = 0; v < 6; ++v) tens[v] = fieldInMinute(layout, s, zero, Field::MinuteTens, v);
        for (int m = 0; m < 60; ++m) r.minuteOf[j][m] = tens[m / 10] + units[m % 10];
        double hourTens[3], hourUnits[10];
        for (int v = 0; v < 10; ++v)
            hourUnits[v] = fieldInMinute(layout, s, zero, Field::HourUnits, v);
        for (int v = 0; v < 3; ++v)
            hourTens[v] = fieldInMinute(layout, s, zero, Field::HourTens, v);
        for (int h = 0; h < 24; ++h) r.hourOf[j][h] = hourTens[h / 10] + hourUnits[h % 10];
        for (int d = 0; d < kDateDigits; ++d) {
            for (int v = 0; v < 10; ++v)
                r.dateOf[j][d][v] = fieldInMinute(layout, s, zero, kDateFields[d], v);
        }
        for (int f = 0; f < kHeldFieldCount; ++f) {
            for (int v = 0; v < kHeldValues[f]; ++v) {
                r.heldBefore[j + 1][f][v] =
                    r.heldBefore[j][f][v] + fieldInMinute(layout, s, zero, kHeldFields[f], v);
            }
        }
    }
    weighHeld(r);
    r.hourBefore.assign(r.minutes + 1, {});
    for (int j = 0; j < r.minutes; ++j) {
        for (int h = 0; h < 24; ++h) r.hourBefore[j + 1][h] = r.hourBefore[j][h] + r.hourOf[j][h];
    }
    for (int m0 = 0; m0 < 60; ++m0) {
        for (int j = 0; j < r.minutes; ++j) r.minuteRun[m0] += r.minuteOf[j][(m0 + j) % 60];
    }
    boundDates(r);
    return r;
}

// The minute and hour digits of every minute, minute 0 at `minuteOfDay`: the
// hour moves on where the minutes pass 59 (twice at most in the minutes held).
double timeOfDay(const Reading& r, int minuteOfDay) {
    const int m0 = minuteOfDay % 60, h0 = minuteOfDay / 60;
    const int split = std::min(60 - m0, r.minutes);
    const int h1 = (h0 + 1) % 24;
    return r.minuteRun[m0] + r.hourBefore[split][h0] + r.hourBefore[r.minutes][h1] -
           r.hourBefore[split][h1];
}

// Every date, carried into the next at the first minute of the next day.
void weighDates(const Reading& r, int minuteOfDay, double base, int reading, Standing& standing) {
    const int carry = midnightOf(r, minuteOfDay);
    const double leapGain = r.leapGain[carry];
    const auto& before = r.dateBefore[carry];
    double after[kDateDigits][10];
    for (int d = 0; d < kDateDigits; ++d) {
        for (int v = 0; v < 10; ++v) after[d][v] = r.dateBefore[r.minutes][d][v] - before[d][v];
    }
    // Per candidate only the best and the best of another time matter; each
    // date is another time.
    for (int year = 0; year < 100; ++year) {
        const int days = daysIn(year);
        for (int day = 1; day <= days; ++day) {
            const auto now = dateDigits(day, year);
            const auto next =
                day < days ? dateDigits(day + 1, year) : dateDigits(1, (year + 1) % 100);
            double sum = base;
            for (int d = 0; d < kDateDigits; ++d) sum += before[d][now[d]] + after[d][next[d]];
            // Days that end in the middle of a month keep the warning.
            const bool warningKept =
                leapGain > 0 && day < days && !firstOfMonth(day + 1, year);
            if (warningKept) sum -= leapGain;
            if (sum <= standing.other.logLikelihood) continue;
            Weighed w;
            w.logLikelihood = sum;
            w.warningKept = warningKept;
            w.key = minuteUnixSeconds(minuteOfDay % 60, minuteOfDay / 60, day, year) - r.first;
            w.reading = reading, w.minuteOfDay = minuteOfDay, w.day = day, w.year = year;
            standing.offer(w);
        }
    }
}

}  // namespace

TimeDecision MinuteDecision::decide() const {
    TimeDecision decision;
    const int64_t held = std::min<int64_t>(m_count, kSecondsHeld);
    if (held < kFrameLength) return decision;
    const Seconds seconds{m_held, m_count - held, m_count};
    std::vector<Reading> readings;
    for (const Layout* layout : frames::kLayouts) {
        for (int a = 0; a < kFrameLength; ++a) {
            const int64_t oldest = seconds.oldest;
            const int64_t first =
                oldest - ((oldest - a) % kFrameLength + kFrameLength) % kFrameLength;
            readings.push_back(readAs(*layout, seconds, first));
        }
    }
    std::vector<Candidate> candidates;
    candidates.reserve(readings.size() * kMinutesOfDay);
    for (int i = 0; i < static_cast<int>(readings.size()); ++i) {
        const Reading& r = readings[i];
        for (int t = 0; t < kMinutesOfDay; ++t) {
            const int carry = midnightOf(r, t);
            candidates.push_back(
                {r.fixed + r.heldAt[carry] + timeOfDay(r, t) + r.dateBound[carry], i, t});
        }
    }
    const auto byBound = [](const Candidate& x, const Candidate& y) { return x.bound > y.bound; };
    const size_t top = std::min<size_t>(kMostWeighed + 1, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + top, candidates.end(), byBound);
    Standing standing;
    size_t k = 0;
    for (; k < top - 1 && candidates[k].bound > standing.other.logLikelihood; ++k) {
        const Candidate& c = candidates[k];
        const Reading& r = readings[c.reading];
        const double base =
            r.fixed + r.heldAt[midnightOf(r, c.minuteOfDay)] + timeOfDay(r, c.minuteOfDay);
        weighDates(r, c.minuteOfDay, base, c.reading, standing);
    }
    if (standing.best.reading < 0) return decision;
    const double runnerUp = std::max(standing.other.logLikelihood, candidates[k].bound);
    const Reading& r = readings[standing.best.reading];
    const int newest = static_cast<int>((m_count - 1 - r.first) / kFrameLength);
    const long long firstUtc =
        minuteUnixSeconds(standing.best.minuteOfDay % 60, standing.best.minuteOfDay / 60,
                          standing.best.day, standing.best.year);
    decision.minuteUtc = firstUtc + 60LL * newest;
    platform::UtcFields t;
    if (!platform::utcFieldsFromSeconds(decision.minuteUtc, t)) return decision;
    decision.found = true;
    decision.layout = r.layout;
    decision.minute = t.minute, decision.hour = t.hour;
    decision.dayOfYear = t.dayOfYear + 1, decision.year = t.yearsSince1900 % 100;
    const auto& fields = r.heldValueAt[midnightOf(r, standing.best.minuteOfDay)];
    decision.dut1Positive = fields[0] != 0;
    decision.dut1Tenths = fields[1];
    decision.dst = fields[2];
    decision.leapWarning = (standing.best.warningKept ? r.leapWhole : fields[kLeapField]) != 0;
    decision.startSample =
        m_starts[static_cast<size_t>((r.first + int64_t{kFrameLength} * newest) % kSecondsHeld)];
    decision.minutesHeard = r.minutes;
    decision.minutesWhole = newest - (r.first < seconds.oldest ? 1 : 0);
    decision.secondZero = r.first + int64_t{kFrameLength} * newest;
    decision.logLikelihood = standing.best.logLikelihood;
    decision.margin = standing.best.logLikelihood - runnerUp;
    return decision;
}

double MinuteDecision::logLikelihoodOf(const Layout& layout, int second0,
                                       const frames::FieldValues& first) const {
    const int64_t held = std::min<int64_t>(m_count, kSecondsHeld);
    const Seconds seconds{m_held, m_count - held, m_count};
    const int minute = 10 * first[Field::MinuteTens] + first[Field::MinuteUnits];
    const int hour = 10 * first[Field::HourTens] + first[Field::HourUnits];
    const int day =
        100 * first[Field::DayHundreds] + 10 * first[Field::DayTens] + first[Field::DayUnits];
    const int year = 10 * first[Field::YearTens] + first[Field::YearUnits];
    const long long utc0 = minuteUnixSeconds(minute, hour, day, year);
    double sum = 0;
    for (int64_t zero = seconds.oldest + second0, j = 0; zero < m_count;
         zero += kFrameLength, ++j) {
        platform::UtcFields t;
        platform::utcFieldsFromSeconds(utc0 + 60 * j, t);
        frames::FieldValues v =
            frames::fieldValuesOf(t.minute, t.hour, t.dayOfYear + 1, t.yearsSince1900 % 100,
                                  first[Field::Dut1Positive] != 0, first[Field::Dut1Tenths],
                                  first[Field::DaylightSaving], first[Field::LeapWarning] != 0);
        std::array<frames::Symbol, kFrameLength> sent{};
        frames::encodeFrame(layout, v, sent);
        for (int p = 0; p < kFrameLength; ++p) {
            const Held* h = seconds.at(zero + p);
            if (h != nullptr) sum += h->of[slotOf(sent[p])];
        }
    }
    return sum;
}
