#include "wwvdecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sample_time.h"

namespace {

int blockSizeFor(float sampleRate) {
    // Rates below 100 Hz would give an empty block; one sample is the floor.
    return std::max(1, static_cast<int>(static_cast<float>(sampleRate * 0.01f)));
}

}  // namespace

static_assert(kStations == 2, "a seconds' phase for each station");

WwvDecoder::WwvDecoder(float sampleRate, DecoderOptions options)
    : m_sampleRate(sampleRate),
      m_blockSize(blockSizeFor(sampleRate)),
      m_options(options),
      m_block(m_blockSize, 0.0f),
      m_front(sampleRate, m_blockSize),
      m_phases{SecondsPhase(m_blockSize), SecondsPhase(m_blockSize)},
      m_epochs(sampleRate),
      m_line(sampleRate),
      m_folds{TickFold(sampleRate), TickFold(sampleRate)},
      m_classifier(m_blockSize),
      m_history(sampleRate),
      m_phaseClassifier(m_blockSize),
      m_subcarriers(kSubcarrierSecondsKept * 100),
      m_search(options.checkSystemClock ? options.utcNow : FrameSearch::UtcClock{}),
      m_confidence(sampleRate),
      m_doubledTicks(sampleRate, m_blockSize) {}

// The samples go into the tick estimator's ring, made sane there, and each
// block is read from the ring: one copy of every sample, not two.
void WwvDecoder::pushSamples(const float* samples, int count) {
    if (count <= 0 || samples == nullptr) return;
    while (count > 0) {
        const int written = std::min(count, m_epochs.aheadRoom());
        m_epochs.write(samples, written);
        samples += written;
        count -= written;
        for (int left = written; left > 0;) {
            const int take = std::min(left, m_blockSize - m_blockFill);
            m_epochs.advance(take);
            m_blockFill += take;
            left -= take;
            if (m_blockFill == m_blockSize) {
                m_blockFill = 0;
                processBlock(m_epochs.lastSamples(m_blockSize, m_block.data()));
            }
        }
    }
}

void WwvDecoder::setIqOffset(float hz) {
    m_front.setOffset(hz);
    m_epochs.setOffset(hz);
}

// How much more steadily the other station's ticks must come before the
// decoder leaves the station it is locked to; or, as steadily, how much
// stronger (6 dB).
constexpr float kStationMargin = 0.3f;
constexpr float kStrongerBy = 4.0f;
// Or steadier and stronger both, each by less (3 dB).
constexpr float kHeardThroughMargin = 0.1f;
constexpr float kHeardThroughBy = 2.0f;

void WwvDecoder::processBlock(const float* block) {
    followTickEpochs();
    const StationPowers powers = m_front.measure(block);
    m_doubledTicks.onBlock(powers);
    TickTracker::Step steps[kStations];
    for (int s = 0; s < kStations; ++s) {
        steps[s] = m_trackers[s].onBlock(powers.of(s));
        if (m_phases[s].onBlock(powers.of(s))) m_trackers[s].followPhase(phaseSlot(m_phases[s]));
    }
    chooseStation(steps);
    foldTicks();
    followThePhase(powers.phasor[kStations]);
    const TickTracker::Step& step = steps[m_station];
    if (step.warmingUp) return;
    const int64_t secondStart = sampleOfBlock(tracker().secondStartBlock());
    if (step.restarted) m_classifier.restart();
    if (step.tick) {
        expectTick(secondStart, TickLine::Sought::Heard);
    } else if (step.restarted) {
        seekMissedTick(secondStart);
    }
    if (step.minuteTone) markMinute(m_line.epochOfSecond(secondStart));
    frames::Symbol symbol = frames::kZero;
    if (m_classifier.onBlock(powers.phasor[kStations], step.position, symbol)) {
        closeSecond(symbol, secondStart);
    }
}

// The stations' ticks are never mixed: the seconds, the symbols and the
// ticks reported all follow one tracker, and a change of station waits for a
// second of the new one to begin, which starts the symbol afresh.
// The seconds' phase locks on no noise, where a tracker may lock on what
// follows a quiet start (a card's silence, a receiver coming on): there it
// chose WWVH on WWV alone, and the decided time took that tracker's
// seconds, 0.3 s off. Where the other station's phase has been locked for
// half a minute while this one's searched, the other is the one heard; and
// a locked phase is not left for a station whose phase is not. The other
// station's tick leaks into this one's band, so its phase may lock on this
// station's ticks first, for some seconds: hence the half minute.
constexpr int64_t kHeardElsewhereBlocks = 3000;

void WwvDecoder::chooseStation(const TickTracker::Step steps[kStations]) {
    const int other = (m_station + 1) % kStations;
    const bool mine = m_phases[m_station].locked(), theirs = m_phases[other].locked();
    const bool searching = m_phases[m_station].state() == SecondsPhase::State::Searching;
    m_heardElsewhere = theirs && searching ? m_heardElsewhere + 1 : 0;
    if (m_heardElsewhere >= kHeardElsewhereBlocks) return followStation(other);
    if (mine && !theirs) return;
    if (steps[other].restarted && heardBetter(m_trackers[other], m_trackers[m_station]))
        followStation(other);
}

void WwvDecoder::followStation(int station) {
    m_station = station;
    m_heardElsewhere = 0;
    m_line.followNewStation();
}

bool WwvDecoder::heardBetter(const TickTracker& theirs, const TickTracker& mine) {
    // Steadier, but far weaker, is the other tracker catching this station's
    // ticks at its own frequency while this one has lost their phase.
    const bool steadier = theirs.lockScore() > mine.lockScore() + kStationMargin &&
                          kStrongerBy * theirs.tickStrength() > mine.tickStrength();
    const bool stronger = theirs.lockScore() >= mine.lockScore() - 0.05f &&
                          theirs.tickStrength() > kStrongerBy * mine.tickStrength();
    // The other station's tick leaks into this tracker's band some 5 dB
    // down, and in noise this tracker can flywheel on it, at the true phase,
    // catching next to no ticks. The station truly heard is then a little
    // steadier and clearly stronger at once; either alone is too little.
    const bool heardThrough = theirs.lockScore() > mine.lockScore() + kHeardThroughMargin &&
                              theirs.tickStrength() > kHeardThroughBy * mine.tickStrength();
    return steadier || stronger || heardThrough;
}

// The block that holds the tick's middle where the locked seconds' phase
// puts its start: the block the tracker stamps a tick it hears.
int WwvDecoder::phaseSlot(const SecondsPhase& phase) {
    if (!phase.locked()) return -1;
    constexpr double kHalfTickMs = 2.5;
    return static_cast<int>(std::floor((phase.tickPhaseMs() + kHalfTickMs) / 10.0)) % 100;
}

// A tick too weak for the tracker is still there: for the fit, where it
// guides, and for the tick line to report where the locked seconds' phase
// says a tick is.
void WwvDecoder::seekMissedTick(int64_t secondStart) {
    const bool onPhase = secondsPhase().locked();
    if (!onPhase && !m_line.fit().guides()) return;
    expectTick(secondStart, onPhase ? TickLine::Sought::OnPhase : TickLine::Sought::Expected);
}

// The tracker stamps a tick at the end of the block that held it; the
// estimator looks at the samples around that block once those after it are
// in. With the fit guiding, it looks only near the epoch the fit expects;
// for a tick the tracker missed, before the fit guides, near the phase's.
void WwvDecoder::expectTick(int64_t blockEnd, TickLine::Sought sought) {
    const TickFit& fit = m_line.fit();
    double predicted = NAN;
    if (fit.guides()) {
        predicted = fit.predict(static_cast<double>(blockEnd));
    } else if (sought == TickLine::Sought::OnPhase) {
        predicted = secondsPhase().tickEpochNear(blockEnd);
    }
    m_epochs.expect(blockEnd, station(), predicted);
    m_tickSought = sought;
}

void WwvDecoder::followTickEpochs() {
    TickEpoch tick;
    if (!m_epochs.take(tick)) return;
    const TickLine::Verdict v = m_line.follow(tick, m_tickSought, static_cast<bool>(m_onTick));
    for (int k = 0; k < v.count; ++k) m_onTick(v.epochs[k]);
}

bool WwvDecoder::tickOnLockedPhase(double tickEpoch) const {
    if (m_line.onLockedLine()) return true;
    const SecondsPhase& phase = secondsPhase();
    if (m_line.fit().locked() || !phase.locked() || foldedEpoch().found()) return false;
    const double onPhase = phase.tickEpochNear(std::llround(tickEpoch));
    return std::fabs(tickEpoch - onPhase) < kOnPhaseSeconds * m_sampleRate;
}

double WwvDecoder::rateErrorPpm() const {
    return m_line.fit().locked() ? m_line.fit().ratePpm() : NAN;
}

void WwvDecoder::closeSecond(frames::Symbol symbol, int64_t secondStart) {
    const int fillers = m_history.record(symbol, secondStart);
    weighSecond(symbol, secondStart, fillers);
    for (int k = 0; k < fillers; ++k) emitBit(frames::kUnreadable, 0);
    emitBit(symbol, widthOfSymbol(symbol));
    if (fillers < 0) return;
    if (symbol == frames::kMarker) m_line.onMarker(m_line.epochOfSecond(secondStart));
    if (referenceJustClosed()) markMinute(m_line.epochOfSecond(secondStart));
    searchFrame();
}

// The decision across minutes takes the seconds as the history holds them:
// a second read again replaces the newest unless it is unreadable, and the
// seconds lost in a gap say nothing. Once the seconds' phase has placed
// them, it places them instead, and goes on doing so while it is lost.
void WwvDecoder::weighSecond(frames::Symbol symbol, int64_t secondStart, int fillers) {
    if (m_phaseStation >= 0 || !std::isnan(m_anchor.epoch)) return;
    // Until the seconds' phase locks, those of this band are at no count
    // known from the ones carried: on noise the tracker wanders.
    if (carrying()) return;
    const SecondEvidence heard =
        onTheTicks(secondStart) ? m_classifier.evidence() : SecondEvidence{};
    if (fillers < 0) {
        if (symbol != frames::kUnreadable) m_minutes.replaceNewest(heard, secondStart);
        return;
    }
    if (!followsOn(secondStart, fillers)) m_minutes.restart();
    for (int k = fillers; k > 0; --k) {
        m_minutes.onSecond(SecondEvidence{}, secondStart - std::llround(k * m_sampleRate));
    }
    m_minutes.onSecond(heard, secondStart);
}

// A gap the history does not fill (longer than it fills, or a stamp before
// the newest) leaves the seconds after it at no known place in the minute
// against those before: they are weighed afresh.
constexpr double kFollowsOnSeconds = 1.5;

bool WwvDecoder::followsOn(int64_t secondStart, int fillers) const {
    if (m_minutes.secondsHeard() == 0) return true;
    const double dt = static_cast<double>(secondStart - m_minutes.newestStart()) / m_sampleRate;
    return dt > 0.0 && dt < kFollowsOnSeconds + fillers;
}

// A second's evidence counts only where a line through the ticks puts a
// second. At a low SNR the tracker now and then follows a phase hundreds of
// milliseconds off the ticks, and each second it closes then straddles two
// as sent: read minute after minute, they make up another time, steadily,
// at a margin a true one would earn.
constexpr double kOnTheTicksSeconds = 0.03;

bool WwvDecoder::onTheTicks(int64_t secondStart) const {
    if (!m_line.fit().ready()) return false;
    const double guess = static_cast<double>(secondStart) - kStampLagSeconds * m_sampleRate;
    return std::fabs(m_line.fit().predict(guess) - guess) < kOnTheTicksSeconds * m_sampleRate;
}

constexpr int64_t kBlocksPerSecond = 100;

// Each second of a station's ticks, once its samples are in, is folded
// where its locked phase puts it; a phase not claimed is no place to fold at.
// Where the line through the followed station's ticks has their carrier
// locked, its epochs are finer than any fold, and they are the ones the
// time is taken from: no fold is then worth its cost.
void WwvDecoder::foldTicks() {
    const SampleRing& ring = m_epochs.ring();
    for (int s = 0; s < kStations; ++s) {
        const SecondsPhase& phase = m_phases[s];
        TickFold& fold = m_folds[s];
        if (!phase.locked()) {
            fold.idle(FoldedEpoch::State::Unlocked);
            continue;
        }
        if (m_line.fit().locked()) {
            fold.idle(FoldedEpoch::State::LineFiner);
            continue;
        }
        const double second = static_cast<double>(kBlocksPerSecond * m_blockSize) *
                              (1.0 + 1e-6 * phase.driftPpm());
        if (!fold.due(ring.arrived(), second)) continue;
        const double predicted = phase.tickEpochNear(ring.arrived() - fold.lookahead());
        if (!fold.follow(ring, predicted, second, m_front.tickHz(s))) continue;
        if (s == m_station && m_onFoldedTick && fold.epoch().found())
            m_onFoldedTick(fold.epoch(), fold.epoch().epochNear(predicted));
    }
}

// While the seconds' phase is held, the decision weighs the seconds where it
// puts them, read by a classifier of their own: the tracker may lose the
// ticks in a fade, or follow a phase off them, where the phase holds on.
void WwvDecoder::followThePhase(std::complex<float> subcarrier) {
    const int64_t block = tracker().blockCount();
    m_subcarriers[static_cast<size_t>(block) % m_subcarriers.size()] = subcarrier;
    const int followed = phaseStation();
    if (followed != m_phaseStation) {
        m_phaseStation = followed;
        m_phaseTickBlock = -1;
        m_coherent.restart();
        m_lostAt = m_anchor.epoch;
    }
    if (followed < 0) {
        flywheel(block);
        return;
    }
    const SecondsPhase& phase = m_phases[followed];
    const double second =
        static_cast<double>(kBlocksPerSecond * m_blockSize) * (1.0 + 1e-6 * phase.driftPpm());
    m_phaseSecond = second;
    // The next tick is looked for only where it may fall. One on a block's
    // edge falls in one block or the next as the phase is fitted again: that
    // is the same second, not a new one.
    if (m_phaseTickBlock < 0 || block - m_phaseTickBlock >= kBlocksPerSecond - 1) {
        double epoch = phase.tickEpochNear(sampleOfBlock(block));
        if (std::floor(epoch / m_blockSize) + 1 > static_cast<double>(block)) epoch -= second;
        const int64_t tickBlock = static_cast<int64_t>(std::floor(epoch / m_blockSize)) + 1;
        if (m_phaseTickBlock < 0) {
            weighTheSecondsBefore(epoch, second);
            m_phaseTickBlock = tickBlock;
            m_phaseEpoch = epoch;
        } else if (tickBlock - m_phaseTickBlock >= kBlocksPerSecond / 2) {
            m_phaseTickBlock = tickBlock;
            m_phaseEpoch = epoch;
            m_phaseClassifier.restart();
        }
    }
    frames::Symbol symbol = frames::kZero;
    if (!m_phaseClassifier.onBlock(subcarrier, block - m_phaseTickBlock, symbol)) return;
    if (onOwnPhase() && offTheLine(m_phaseEpoch)) {
        m_minutes.restart();
        m_anchor = PhaseAnchor{};
        m_carried = PhaseAnchor{};
        m_coherent.restart();
        return;
    }
    weighOnThePhase(m_coherent.weigh(m_phaseClassifier), sampleOfBlock(m_phaseTickBlock),
                    m_phaseEpoch, second);
}

// The phase, just locked, places the seconds heard before it too, and the
// one it locked in, as far back as their blocks are kept: they are read on
// it afresh, in place of what the ticks made of them. As many are weighed as
// the seconds the ticks closed, the oldest saying nothing where the blocks
// kept fall short: the seconds weighed go on counting as the symbols do.
// Found again after it was lost, the phase reads only the seconds after
// those it placed. With seconds carried from another band, those heard here
// before the lock are at no count known from them: the phase reads on from
// the second it locked in, which the carried seconds' count places.
void WwvDecoder::weighTheSecondsBefore(double epoch, double second) {
    const int64_t block = tracker().blockCount();
    const int64_t kept = static_cast<int64_t>(m_subcarriers.size());
    const auto tickBlockOf = [&](double tick) {
        return static_cast<int64_t>(std::floor(tick / m_blockSize)) + 1;
    };
    int64_t back = 0;
    while (!carrying() && back < kSubcarrierSecondsKept &&
           tickBlockOf(epoch - static_cast<double>(back + 1) * second) >
               std::max<int64_t>(-1, block - kept)) {
        ++back;
    }
    if (std::isnan(m_anchor.epoch) && !carrying()) {
        m_minutes.restart();
        back = std::min(back, m_history.count());
        const double first = epoch - static_cast<double>(back + 1) * second;
        for (int64_t k = m_history.count() - back; k > 0; --k) {
            m_minutes.onSecond(SecondEvidence{},
                               sampleOfBlock(tickBlockOf(first)) - std::llround((k - 1) * second));
        }
        if (m_minutes.secondsHeard() > 0) m_anchor = {first, m_minutes.newestStart()};
    }
    // The second begun at `epoch` is read on from its blocks kept so far.
    for (int64_t k = back; k >= 0; --k) {
        const double before = epoch - static_cast<double>(k) * second;
        m_phaseClassifier.restart();
        if (before < m_anchor.epoch + second / 2) continue;
        const int64_t tickBlock = tickBlockOf(before);
        frames::Symbol symbol = frames::kZero;
        for (int64_t b = tickBlock; b < block; ++b) {
            const std::complex<float> subcarrier = m_subcarriers[static_cast<size_t>(b % kept)];
            if (!m_phaseClassifier.onBlock(subcarrier, b - tickBlock, symbol)) continue;
            if (!onOwnPhase() || !offTheLine(before)) {
                weighOnThePhase(m_coherent.weigh(m_phaseClassifier), sampleOfBlock(tickBlock),
                                before, second);
            }
            break;
        }
    }
}

// While the phase is lost, the seconds go on where it left them, saying
// nothing: the time decided goes on with them, and a phase found again
// where they run on takes up from them. Lost for longer than the seconds
// kept, they give way to those the ticks place.
void WwvDecoder::flywheel(int64_t block) {
    if (std::isnan(m_anchor.epoch)) return;
    const double next = m_anchor.epoch + m_phaseSecond;
    if (static_cast<double>(sampleOfBlock(block)) < next + m_phaseSecond) return;
    if (next - m_lostAt > static_cast<double>(kSubcarrierSecondsKept) * m_phaseSecond) {
        m_minutes.restart();
        m_anchor = PhaseAnchor{};
        m_carried = PhaseAnchor{};
        return;
    }
    const int64_t start = m_anchor.start + std::llround(m_phaseSecond);
    m_minutes.onSecond(SecondEvidence{}, start);
    m_anchor = {next, start};
}

// The seconds' phase the decision reads the seconds on: the station's own,
// or while that one searches the other's, once it locks. At a low SNR the
// tracker may never leave the station it began on, while the other's
// phase, read over many seconds, finds that station's ticks.
int WwvDecoder::phaseStation() const {
    if (m_phases[m_station].state() != SecondsPhase::State::Searching) return m_station;
    const int other = (m_station + 1) % kStations;
    const bool held =
        m_phaseStation == other && m_phases[other].state() != SecondsPhase::State::Searching;
    return held || m_phases[other].locked() ? other : -1;
}

// The line through the ticks follows the station's own ticks: it says
// nothing of the other's phase.
bool WwvDecoder::onOwnPhase() const { return m_phaseStation == m_station; }

// The phase holds through a jump of the audio's phase until the seconds
// after it outweigh those before; a line through the ticks since the jump
// puts them elsewhere sooner. The seconds held are then at no known place
// against those to come, and those read on the phase straddle two.
bool WwvDecoder::offTheLine(double epoch) const {
    if (!m_line.fit().guides()) return false;
    return std::fabs(m_line.fit().predict(epoch) - epoch) >= kOnTheTicksSeconds * m_sampleRate;
}

// A second on the phase follows the newest weighed on it after as many
// seconds as the phase counts between them. A phase that moved is a jump of
// the audio's phase (a restarted card), or another station's: the count
// across it is unknown, and the seconds are weighed afresh.
void WwvDecoder::weighOnThePhase(const SecondEvidence& heard, int64_t secondStart, double epoch,
                                 double second) {
    if (carrying()) {
        placeCarried(epoch);
    } else {
        if (std::isnan(m_anchor.epoch) && m_minutes.secondsHeard() > 0) {
            // Placed by the tick fit until now: the newest second's stamp
            // stands for its epoch.
            m_anchor.epoch = static_cast<double>(m_minutes.newestStart()) -
                             kStampLagSeconds * m_sampleRate;
            m_anchor.start = m_minutes.newestStart();
        }
        const int64_t count = secondsAfter(m_anchor, epoch, second);
        if (count == 0) {
            m_minutes.restart();
        } else {
            skipSecondsAfter(m_anchor, count, second);
        }
    }
    m_minutes.onSecond(heard, secondStart);
    m_anchor = {epoch, secondStart};
}

// The whole seconds from the anchor's to the one at `epoch`; 0 where the
// count cannot be told: no anchor, a remainder beyond what a line through
// the ticks allows, or more seconds than the decision holds.
int64_t WwvDecoder::secondsAfter(const PhaseAnchor& anchor, double epoch, double second) const {
    if (std::isnan(anchor.epoch)) return 0;
    const double between = (epoch - anchor.epoch) / second;
    const double count = std::round(between);
    const bool placed = std::fabs(between - count) * second < kOnTheTicksSeconds * m_sampleRate;
    if (!placed || count < 1 || count > MinuteDecision::kSecondsHeld) return 0;
    return static_cast<int64_t>(count);
}

// The seconds between the anchor's and the next are weighed as lost.
void WwvDecoder::skipSecondsAfter(const PhaseAnchor& anchor, int64_t count, double second) {
    for (int64_t k = 1; k < count; ++k) {
        m_minutes.onSecond(SecondEvidence{}, anchor.start + std::llround(k * second));
    }
}

// Where the seconds' phase weighed the newest second, its epoch; else the
// line through the ticks puts it. Seconds carried and not yet followed by
// any of this decoder's keep the epoch they came with.
double WwvDecoder::newestWeighedEpoch() const {
    if (carrying()) return m_carried.epoch;
    const int64_t newest = m_minutes.newestStart();
    if (!std::isnan(m_anchor.epoch) && m_anchor.start == newest) return m_anchor.epoch;
    return m_line.epochOfSecond(newest);
}

// The seconds are one stream's: this decoder's sample 0 is the previous
// one's end, and across the change of band they go on a whole count of
// seconds, off by the path delays' difference (milliseconds) and the sound
// card's drift over the gap.
void WwvDecoder::carryDecisionFrom(const WwvDecoder& previous) {
    m_carried = PhaseAnchor{};
    m_secondsCarried = 0;
    if (previous.m_minutes.secondsHeard() == 0 || previous.m_sampleRate != m_sampleRate) {
        m_minutes.restart();
        return;
    }
    const int64_t end = previous.samplesPushed();
    m_minutes = previous.m_minutes;
    m_minutes.moveStarts(-end);
    m_carried = {previous.newestWeighedEpoch() - static_cast<double>(end),
                 m_minutes.newestStart()};
    const TickFit& fit = previous.m_line.fit();
    m_carriedSecond = previous.carrying() ? previous.m_carriedSecond
                      : fit.locked()      ? fit.samplesPerSecond()
                                          : m_sampleRate;
    m_secondsCarried = m_minutes.secondsHeard();
}

// This decoder's first second to weigh, placed after those carried; where
// the count cannot be told they are dropped.
void WwvDecoder::placeCarried(double epoch) {
    const int64_t count = secondsAfter(m_carried, epoch, m_carriedSecond);
    if (count == 0) {
        m_minutes.restart();
        m_secondsCarried = 0;
    } else {
        skipSecondsAfter(m_carried, count, m_carriedSecond);
        m_secondsCarried = m_minutes.secondsHeard() - (m_history.count() - 1);
    }
    m_carried = PhaseAnchor{};
}

// The newest two seconds are the end of one minute and the start of the next
// in either layout: 59 a marker, 0 a marker (classic) or no pulse (NIST).
bool WwvDecoder::referenceJustClosed() const {
    if (m_history.count() < 2) return false;
    const int held = static_cast<int>(std::min<int64_t>(m_history.count(), SymbolHistory::kSize));
    const frames::Symbol second0 = m_history.symbolAt(held - 1, 0);
    const frames::Symbol second59 = m_history.symbolAt(held - 2, 0);
    return second59 == frames::kMarker &&
           (second0 == frames::kMarker || second0 == frames::kNoPulse);
}

void WwvDecoder::markMinute(double secondZero) {
    m_line.onMinuteMark(secondZero);
    if (secondZero == m_lastMinuteMark) return;
    m_lastMinuteMark = secondZero;
    if (m_onMinuteMark) m_onMinuteMark(secondZero);
}

void WwvDecoder::emitBit(int value, int widthMs) {
    if (m_onBit) m_onBit(value, widthMs);
}

bool WwvDecoder::searchFrame() {
    FrameReading frame;
    const bool confirmed = m_haveFrame && m_lastFrame.confidence >= 2;
    if (!m_search.search(m_history, frame, confirmed ? &m_frame : nullptr)) return false;
    storeFrame(frame, m_confidence.onFrame(frame));
    return true;
}

void WwvDecoder::storeFrame(const FrameReading& f, int confidence) {
    m_lastFrame.minute = f.minute;
    m_lastFrame.hour = f.hour;
    m_lastFrame.dayOfYear = f.dayOfYear;
    m_lastFrame.year = f.year;
    m_lastFrame.dut1 = f.dut1;
    m_lastFrame.dst = f.dst;
    m_lastFrame.leapSecond = f.leapWarning;
    m_lastFrame.valid = true;
    m_lastFrame.confidence = confidence;
    m_lastFrame.station = m_station;
    m_lastFrame.minuteUtc = f.minuteUtc;
    m_lastFrame.layout = f.layout->id;
    m_frame = f;
    const double frameEpoch = m_line.onFrame(f.startSample, f.steadyStart);
    m_haveFrame = true;
    const TickFit& fit = m_line.fit();
    m_lastFrame.doubledTicks = m_doubledTicks.readMinute(
        frameEpoch, fit.locked() ? fit.samplesPerSecond() : m_sampleRate, m_station);
    if (confidence >= m_options.minCallbackConfidence && m_onFrame) m_onFrame(m_lastFrame);
}

WwvTime WwvDecoder::lastFrame() const { return m_lastFrame; }

int WwvDecoder::digitFieldsConverged() const { return m_confidence.digitFieldsConverged(); }

// Time since the frame's second 0 began, from its epoch, at the sound
// card's rate as the ticks measure it: 25 ppm is 1.5 ms over a minute.
long long WwvDecoder::sinceFrameNs() const {
    const double since = static_cast<double>(samplesProcessed()) - frameStartSample();
    const TickFit& fit = m_line.fit();
    const double rate = fit.locked() ? fit.samplesPerSecond() : m_sampleRate;
    return fractionalSamplesToNs(since, rate);
}

long long WwvDecoder::currentUtc() const {
    if (!m_haveFrame) return 0;
    const long long elapsed = sinceFrameNs();
    return m_frame.minuteUtc + static_cast<long long>(std::floor(static_cast<double>(elapsed) / 1e9));
}

WwvDecoder::SystemTime WwvDecoder::currentUtcPoint() const {
    if (!m_haveFrame) return SystemTime{};
    const long long elapsed = sinceFrameNs();
    const std::chrono::nanoseconds ns(m_frame.minuteUtc * 1'000'000'000LL + elapsed);
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(ns)};
}
