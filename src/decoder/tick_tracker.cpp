#include "tick_tracker.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t kWarmupBlocks = 199;
constexpr int kSlots = 100;
// A tick lasts 5 ms; the minute tone 800 ms. Half of the tone is proof enough.
constexpr int kMinuteToneBlocks = 40;
// A lock is wrong when the tick profile peaks this much higher elsewhere, two
// seconds running; the tracker then takes the next tick where the profile
// peaks, however soon it comes.
constexpr float kRelockRatio = 2.5f;
constexpr int kRelockSeconds = 2;
// How far the profile's peak may sit from the lock while ticks drift across
// the block grid (the same allowance as the time-out's).
constexpr int kDriftSlots = 6;
// A second as short and as long as the drift allowance lets it be: a tick is
// taken once the second is longer than the shortest, and one overdue past
// the longest is assumed.
constexpr int kShortestSecond = kSlots - kDriftSlots;
constexpr int kLongestSecond = kSlots + kDriftSlots;

// The profile knows the phase once its peak stands this far above its mean;
// an early tick is then taken up to this many slots from the peak.
constexpr float kKnownPhase = 4.0f;
constexpr int kEarlySlots = 2;
constexpr int kNearbyRelockSeconds = 10;
// Ticks the profile shows where the lock refuses them, this many times
// without a tick taken in between, prove the lock wrong whatever its score.
constexpr int kRefusedTicksToRelock = 3;

// The seconds' phase puts the tick in a block; a tracker on the ticks
// stamps that one or its neighbour. One this many blocks away, flywheeling
// for this many seconds in a row, with its own profile louder at the phase,
// is off the ticks.
constexpr int kOffPhaseBlocks = 2;
constexpr int kOffPhaseSeconds = 3;

// A tick is loud over this many times the floor, and taken only while the
// subcarrier is below this many times its own.
constexpr float kLoudTick = 15.0f;
constexpr float kSubcarrierOff = 10.0f;

// A 5 ms tick is loud in one block, or two when it straddles their edge; a
// run of loud blocks any longer is a tone at the tick's frequency, up to the
// 800 ms of the minute tone. One louder for longer still is the background.
constexpr int kTickBlocks = 2;
constexpr int kLongestToneBlocks = kSlots;

// A tick heard across a block's edge belongs to the next block instead when
// that hears this much more (3 dB).
constexpr float kClearlyMore = 2.0f;

int slotDistance(int from, int to) { return ((to - from) % kSlots + kSlots) % kSlots; }

// A tick is judged on whichever of its block and the window across the
// block's leading edge holds more of it: wherever it falls, one of them holds
// all of it. Both are 10 ms long, so their noise is the floor's.
float heard(const BlockPowers& p) { return std::max(p.tick, p.tickAcrossEdge); }

}  // namespace

TickTracker::Step TickTracker::onBlock(const BlockPowers& p) {
    const int64_t b = ++m_blockCount;
    m_slot = m_slot == kSlots - 1 ? 0 : m_slot + 1;
    const int slot = m_slot;
    updateLevels(p);
    Step step;
    if (b <= kWarmupBlocks) return step;
    step.warmingUp = false;

    int64_t s = b - m_lastTickBlock;
    const int64_t ticked = tickBlock(p, slot, s);
    if (ticked > 0) {
        m_lastTickBlock = m_lastTakenBlock = ticked;
        acceptTick(static_cast<int>((ticked - 1) % kSlots));
        step.tick = step.restarted = true;
        m_toneBlocks = 0;
        m_assumed = false;
        m_refusedTicks = 0;
        m_phaseSlot = -1;
        s = b - ticked;
        m_lockScore += 0.1f * (1.0f - m_lockScore);
        judgePhase();
    } else if (m_lastTickBlock > 0 && !m_held) {
        if (refusedAtPeak(p, slot, s)) ++m_refusedTicks;
        const int timeout = m_tickTimeout <= 0 ? kLongestSecond : m_tickTimeout;
        if (slot == m_phaseSlot && s > 0) {
            moveSecond(b);
            step.restarted = true;
            s = 0;
        } else if (s == timeout) {
            // Flywheel: the overdue tick is placed exactly a second after the last.
            const int k = timeout - kSlots;
            m_lastTickBlock = b - k;
            m_toneBlocks = -kSlots;
            m_assumed = true;
            step.restarted = true;
            s = k;
            m_lockScore -= 0.1f * m_lockScore;
            judgePhase();
        }
    }
    step.position = s;
    step.minuteTone = followMinuteTone(p, s);
    if (step.minuteTone) forgetMinuteTone();
    return step;
}

// The block that holds a tick, once that is known, or 0. A block loud in
// its own right holds one. A block loud only across its leading edge is held
// back one block: the subcarrier cut off just before a tick can splash into
// that window, and when the next block hears clearly more, the tick is there.
int64_t TickTracker::tickBlock(const BlockPowers& p, int slot, int64_t s) {
    const float loud = kLoudTick * m_tickFloor;
    const auto open = [&] {
        return p.subcarrier < kSubcarrierOff * m_subFloor &&
               (slot == m_relockSlot || (s > kShortestSecond && expected(slot, s)) ||
                lateForAssumed(slot, s));
    };
    if (m_held) {
        m_held = false;
        const bool more = heard(p) > loud && heard(p) > kClearlyMore * m_heldPower && open();
        return more ? m_blockCount : m_blockCount - 1;
    }
    if (p.tick > loud && open()) return m_blockCount;
    m_held = p.tickAcrossEdge > loud && open();
    m_heldPower = p.tickAcrossEdge;
    return 0;
}

// Speech and tones at the tick's frequency can pass for a tick in the blocks
// just before the second. Once the profile knows where the ticks fall, a
// tick that comes early is taken only near that slot; a late one is the
// time-out's business, as ticks drift with the sound card's clock.
bool TickTracker::expected(int slot, int64_t s) const {
    if (s >= kSlots || !phaseKnown()) return true;
    return nearPeak(slot);
}

bool TickTracker::nearPeak(int slot) const {
    const int d = slotDistance(slot, profilePeak());
    return d <= kEarlySlots || d >= kSlots - kEarlySlots;
}

// The flywheel's tick is only assumed: the time-out that placed it can be
// short (it was estimated at the last tick taken, against the profile of
// then), and a true tick can still come a block or more after it. One that
// comes within the drift allowance, where the profile's peak lies after the
// assumed tick, begins the second instead. Refused, such ticks would fall
// after the time-out every second, and the flywheel alone would keep the
// seconds for good.
bool TickTracker::lateForAssumed(int slot, int64_t s) const {
    if (!m_assumed || s < 1 || s > kDriftSlots || !phaseKnown()) return false;
    const int assumed = static_cast<int>((m_lastTickBlock - 1) % kSlots);
    const int after = slotDistance(assumed, profilePeak());
    return after >= 1 && after <= kDriftSlots && nearPeak(slot);
}

// A block the profile's peak falls on that hears a tick the lock does not
// take (it is too soon, or past the time-out): evidence of a wrong lock that
// is there whatever the lock's score.
bool TickTracker::refusedAtPeak(const BlockPowers& p, int slot, int64_t s) const {
    if (s == 0 || heard(p) <= kLoudTick * m_tickFloor) return false;
    if (p.subcarrier >= kSubcarrierOff * m_subFloor) return false;
    return slot == profilePeak() && phaseKnown();
}

bool TickTracker::phaseKnown() const {
    float sum = 0.0f;
    for (float level : m_tickProfile) sum += level;
    return m_tickProfile[profilePeak()] >= kKnownPhase * sum / kSlots;
}

// Counts the blocks after a detected tick in which its tone goes on; only a
// detected tick can begin the minute tone, never a second the flywheel placed.
bool TickTracker::followMinuteTone(const BlockPowers& p, int64_t s) {
    if (s == 0 || s > kMinuteToneBlocks || m_toneBlocks != s - 1) return false;
    if (p.tick < 5.0f * m_tickFloor) return false;
    ++m_toneBlocks;
    return m_toneBlocks == kMinuteToneBlocks;
}

// The floor is the noise that ticks must stand out of, and the profile where
// in the second they fall; a tone at the tick's frequency is neither. Fed
// even at the slow rate of loud blocks, the 800 ms minute tone raised the
// floor some 40 % at 15 dB (tenfold at 30 dB), and it filled the profile's
// slots until the phase read as unknown for some ten seconds: ticks just
// over the line were lost for 20 s, and a burst taken for a late tick then
// kept the lock off them. So the blocks of a loud run past a tick's own stay
// out of both. A tick's blocks feed them as they always have: the line of
// kLoudTick was drawn against that floor. A run longer than any tone is the
// background grown louder, which the floor must follow or every block would
// pass for a tick.
void TickTracker::updateLevels(const BlockPowers& p) {
    const bool warming = m_blockCount <= kWarmupBlocks;
    const bool loud = p.tick > kLoudTick * m_tickFloor;
    m_loudBlocks = loud ? std::min(m_loudBlocks + 1, kLongestToneBlocks + 1) : 0;
    const bool tone = m_loudBlocks > kTickBlocks && m_loudBlocks <= kLongestToneBlocks;
    m_tickLevel = 0.5f * m_tickLevel + 0.5f * p.tick;
    if (!tone) {
        feedTickFloor(warming);
        const int slot = m_slot;
        float& profile = m_tickProfile[slot];
        const float was = profile;
        profile = 0.9f * profile + 0.1f * heard(p);
        followPeak(slot, was);
        m_snrPrior[slot] = m_snrProfile[slot];
        m_snrProfile[slot] = 0.9f * m_snrProfile[slot] + 0.1f * heard(p);
    }

    const float r = m_tickLevel / m_tickFloor;
    m_signalQuality = r > 1.0f ? 1.0f - 1.0f / r : 0.0f;

    if (p.subcarrier < 3.0f * m_subFloor) {
        m_subFloor = 0.995f * m_subFloor + 0.005f * p.subcarrier;
    } else {
        m_subFloor = 0.9999f * m_subFloor + 0.0001f * p.subcarrier;
    }
    m_subFloor = std::max(m_subFloor, 1e-12f);
}

void TickTracker::feedTickFloor(bool warming) {
    if (m_tickLevel < 1.5f * m_tickFloor) {
        const float a = warming ? 0.9f : 0.99f;
        const float w = warming ? 0.1f : 0.01f;
        m_tickFloor = a * m_tickFloor + w * m_tickLevel;
    } else {
        m_tickFloor = 0.9999f * m_tickFloor + 0.0001f * m_tickLevel;
    }
    m_tickFloor = std::max(m_tickFloor, 1e-12f);
}

void TickTracker::acceptTick(int slot) {
    m_timeoutHistory[m_timeoutHead] = timeoutEstimate(slot);
    m_timeoutHead = (m_timeoutHead + 1) % 3;
    int sorted[3] = {m_timeoutHistory[0], m_timeoutHistory[1], m_timeoutHistory[2]};
    std::sort(sorted, sorted + 3);
    m_tickTimeout = sorted[1];
}

// How long to wait for the next tick before assuming it, from where the tick
// profile's peak slot lies relative to this tick's slot. A sound card's clock
// makes the ticks drift slowly across the block grid; while a tick straddles
// two blocks the peak can sit a block or more after the detecting block, and
// a time-out of 100 would then assume the tick before the real one arrives
// and lose the ticks for good. So a peak up to 6 blocks ahead still waits the
// full 106 blocks.
int TickTracker::timeoutEstimate(int slot) const {
    const int d = slotDistance(slot, profilePeak());
    if (d <= kDriftSlots) return kLongestSecond;
    if (d >= kShortestSecond) return d + kDriftSlots;
    return kSlots;
}

// The first slot of the highest level, as a scan would find it, kept as the
// slots change: one slot a block, where the scan was asked for several
// times a second. Only the peak's own fall needs the scan. (The levels are
// never NaN: the samples are made sane first.)
void TickTracker::followPeak(int slot, float was) {
    const float now = m_tickProfile[slot];
    if (slot == m_peak) {
        if (now < was) m_peak = scanPeak();
    } else if (now > m_tickProfile[m_peak] || (now == m_tickProfile[m_peak] && slot < m_peak)) {
        m_peak = slot;
    }
}

int TickTracker::scanPeak() const {
    int peak = 0;
    for (int i = 1; i < kSlots; ++i) {
        if (m_tickProfile[i] > m_tickProfile[peak]) peak = i;
    }
    return peak;
}

// The profile averages the tick power in every slot of the second over some
// ten seconds, so it knows where the ticks really fall even when the lock
// does not: after a start inside the minute tone, a click taken for the first
// tick, or a jump of the audio's phase. Ticks at the lock are then always
// "too soon" and the flywheel alone would keep the wrong phase for good.
void TickTracker::judgePhase() {
    const int phase = static_cast<int>((m_lastTickBlock - 1) % kSlots);
    const int peak = profilePeak();
    const int d = slotDistance(phase, peak);
    float here = 0.0f;
    for (int k = -1; k <= 1; ++k) here = std::max(here, m_tickProfile[(phase + k + kSlots) % kSlots]);
    const bool louder = m_tickProfile[peak] > kRelockRatio * here;
    const bool elsewhere = d > kDriftSlots && d < kSlots - kDriftSlots && louder;
    // Within the drift allowance but clear of the lock, for longer than any
    // straddling tick lasts, is a wrong phase too: a late noise burst taken
    // for a tick can put the lock some blocks off, where no true tick is
    // ever accepted again.
    const bool nearby = d > kEarlySlots && d < kSlots - kEarlySlots && louder;
    m_wrongPhaseSeconds = elsewhere ? m_wrongPhaseSeconds + 1 : 0;
    m_nearbyPhaseSeconds = nearby ? m_nearbyPhaseSeconds + 1 : 0;
    const bool wrong = m_wrongPhaseSeconds >= kRelockSeconds ||
                       m_nearbyPhaseSeconds >= kNearbyRelockSeconds ||
                       m_refusedTicks >= kRefusedTicksToRelock;
    m_relockSlot = wrong ? peak : -1;
}

// The seconds' phase weighs every second's tick power, weak or not; this
// tracker weighs single ticks against a threshold. At 15 dB half of them
// pass, and a chance run of misses leaves the flywheel alone, a block or two
// off the ticks after a late noise burst or a straddling tick taken in the
// wrong block. There it takes no tick again (too soon, or past the
// time-out), and its profile's peak, spread over the blocks either side,
// never stands out enough to relock: the second moves to the phase. Never
// while ticks come at the lock: after a jump of the audio's phase the
// profile of many seconds still points to the old one.
void TickTracker::followPhase(int slot) {
    if (slot < 0 || slot >= kSlots || m_lastTickBlock == 0) {
        m_offPhaseSeconds = 0;
        return;
    }
    const int lock = static_cast<int>((m_lastTickBlock - 1) % kSlots);
    const int d = slotDistance(lock, slot);
    const bool away = d >= kOffPhaseBlocks && d <= kSlots - kOffPhaseBlocks;
    const bool louder = m_tickProfile[slot] > m_tickProfile[lock];
    m_offPhaseSeconds = m_assumed && away && louder ? m_offPhaseSeconds + 1 : 0;
    if (m_offPhaseSeconds >= kOffPhaseSeconds) m_phaseSlot = slot;
}

// The second begins at this block as the flywheel's would: assumed, and no
// minute tone from it.
void TickTracker::moveSecond(int64_t block) {
    m_lastTickBlock = block;
    m_toneBlocks = -kSlots;
    m_assumed = true;
    m_phaseSlot = -1;
    m_offPhaseSeconds = 0;
}

float TickTracker::tickStrength() const { return m_tickProfile[profilePeak()]; }

// The minute tone's first blocks went into the profile as a tick's, a whole
// block of tone where a tick fills half: four times its power, which lifted
// the SNR by 1 dB for ten seconds. Its blocks have not been fed again since
// (the tone is found 40 blocks in), so the SNR's profile takes them back.
void TickTracker::forgetMinuteTone() {
    for (int k = 0; k < kTickBlocks; ++k) {
        const int64_t slot = (m_lastTickBlock - 1 + k) % kSlots;
        m_snrProfile[slot] = m_snrPrior[slot];
    }
}

// The profile's peak slot holds the tick over noise; the slots of the 150 ms
// before it hold noise alone, clear of a straddling tick, of the doubled
// ticks and of the minute tone, whose 800 ms feed the profile wherever the
// tone is too faint to count as one. Three factors turn that into the SNR's
// scale:
// - A slot averages heard(), the larger of two windows that overlap by half.
//   Their noise sums X, Y are complex Gaussian with |rho|^2 = 1/4, and
//   E max(|X|^2, |Y|^2) = N (1 + sqrt(1 - |rho|^2) / 2) for a block's noise N,
//   so the slots away from the tick read 1.433 N.
// - A 10 ms window reads a tone of amplitude A as A^2/4, half its power, and
//   white noise as half the noise in 100 Hz: a whole window of tone would read
//   the scale's SNR as it is. The 5 ms tick fills half the window, half the
//   amplitude, a quarter of the power: the scale is 4 times (6 dB) more.
// - The peak holds the block's noise besides the tick: it comes off. It holds
//   more when both windows hold the whole tick (a tick that starts on the
//   block's edge): the larger of two readings of S + N whose noise differs
//   by a sum of power N reads sqrt(S N / pi) higher, 1.3 dB at 10 dB and
//   0.5 dB at 20 dB. A tick elsewhere in the block lies partly outside one
//   window and reads less of it; half of it comes off, so that neither
//   case is out by more than the other.
// It reads its own copy of the profile, without the minute tone.
float TickTracker::tickSnrDb() const {
    constexpr float kHeardNoise = 1.4330127f;  // 1 + sqrt(3) / 4
    constexpr float kHalfWindow = 4.0f;
    constexpr float kMaxOfTwo = 0.5f * 0.5641896f;  // half of 1 / sqrt(pi)
    constexpr int kNoiseSlots = 15;
    constexpr int kClearSlots = 4;
    constexpr int64_t kForgetBlocks = 60 * kSlots;
    constexpr float kNoiseReads = 8.0f;
    // Noise alone passes for a tick now and then, and the profile peaks
    // somewhere whatever it holds: a figure needs a tick taken within the
    // minute where the profile peaks, and one under what noise alone mostly
    // reads (5 to 8 dB: the largest of a hundred slots of noise) is no
    // measurement. Noise still reads a figure one second in some 600, just
    // after a tick it took.
    if (m_lastTakenBlock == 0 || m_blockCount - m_lastTakenBlock > kForgetBlocks) return NAN;
    if (!nearPeak(static_cast<int>((m_lastTakenBlock - 1) % kSlots))) return NAN;
    const int peak = profilePeak();
    float sum = 0.0f;
    for (int k = kClearSlots; k < kClearSlots + kNoiseSlots; ++k) {
        sum += m_snrProfile[(peak - k + kSlots) % kSlots];
    }
    const float noise = sum / kNoiseSlots / kHeardNoise;
    const float above = m_snrProfile[peak] - noise;
    if (!(noise > 0.0f) || !(above > 0.0f)) return NAN;
    // above = S + b sqrt(S N), solved for sqrt(S).
    const float b = kMaxOfTwo * std::sqrt(noise);
    const float root = 0.5f * (std::sqrt(b * b + 4.0f * above) - b);
    const float tick = root * root;
    const float snr = 10.0f * std::log10(kHalfWindow * tick / noise);
    return snr >= kNoiseReads ? snr : NAN;
}
