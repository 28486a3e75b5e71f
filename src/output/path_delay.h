// How late a station's second reaches the decoder: the path from the
// transmitter to the receiver, and the receiver's own delay.
//
// The broadcast puts each tick on the true second; the receiver hears it
// `delay` later, so the decoded time (as sent) is behind true UTC by that
// much, and true UTC = decoded time + delay wherever a time leaves the
// program.
//
// The path model:
//   - distance: great circle on a sphere of radius 6371 km (haversine);
//   - under 100 km the ground wave carries the signal: path = distance;
//   - beyond, sky wave reflected by the F2 layer at a virtual height of
//     300 km, in n equal hops, n the fewest whose hops are each no longer than
//     one hop can be with rays leaving at 3° above the horizon (3224.5 km);
//     each hop is two straight legs from the ground to the layer above the
//     hop's midpoint, with the earth's curvature:
//
//                 layer, R + h
//                      *
//                leg  / \  leg     leg² = R² + (R+h)² − 2R(R+h)·cos(θ/2n)
//                    /   \         θ = distance / R
//          ---------*-----*-----    path = 2n · leg
//                 ground, R
//
//   - delay = path / c. Travelling the virtual path at c gives the group
//     delay of the real, bent ray (Breit and Tuve), so the ionosphere's
//     slowing of the signal is already in the virtual height.
//
// Uncertainty: the layer's virtual height wanders between about 250 and
// 400 km with the hour, the season and the sunspot cycle: −0.1..−0.3 and
// +0.2..+0.7 ms on one hop, up to −0.7 and +1.6 ms over seven. Near a
// hop-count boundary, or when a steeper mode is the stronger, the signal
// takes one hop more than the model: +0.5 ms on long hops, up to +2 ms on
// hops of a few hundred km. From about 100 to 300 km ground and sky wave mix
// and either may be the one heard (up to 2 ms). Under 1 ms over most of North
// America, up to 2 ms far away; propagationDelayMs or receiverDelayMs take a
// measured value where a reference is at hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "decoder/stations.h"

// A station of the table (stations.h) by call sign; null for any other name.
const StationProfile* findStation(std::string_view name);

double greatCircleKm(GeoPosition a, GeoPosition b);

struct SignalPath {
    double groundKm = 0.0;
    int hops = 0;  // 0: ground wave
    double pathKm = 0.0;
    double delayMs() const;
};

// The path model above for a great-circle distance.
SignalPath signalPath(double groundKm);

class Settings;

// The correction applied wherever a time leaves the program: propagation
// (set, computed from the receiver's position, or none) plus the receiver's
// own delay.
class SignalDelay {
public:
    // No delay at all: times leave the program as decoded.
    SignalDelay() = default;
    // `propagationMs` below zero: computed from `receiver` when it is known.
    SignalDelay(bool receiverKnown, GeoPosition receiver, double propagationMs, double receiverMs);

    // Total delay for a signal from `station`, in ns.
    int64_t totalNs(std::string_view station) const;
    double totalMs(std::string_view station) const;

    // The true UTC of an instant the decoder dates `decoded` (as sent).
    std::chrono::system_clock::time_point trueUtc(std::chrono::system_clock::time_point decoded,
                                                  std::string_view station) const;

    // The start-up line: the path delay to each station, computed or set,
    // and the receiver's; empty with nothing configured.
    std::string describe() const;

private:
    bool propagationComputed() const { return m_propagationMs < 0.0 && m_receiverKnown; }
    double propagationMs(std::string_view station) const;

    bool m_receiverKnown = false;
    GeoPosition m_receiver;
    double m_propagationMs = 0.0;
    double m_receiverMs = 0.0;
};

// The settings' receiver position, propagationDelayMs and receiverDelayMs.
SignalDelay signalDelayFrom(const Settings& settings);
