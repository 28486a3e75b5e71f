/*
 * Turns a receiver's position, or configured delays, into how late a station's signal arrives, and
 * shifts decoded times by that much. A distance goes through signalPath, which picks the ground
 * wave or a number of equal hops; the path length over the speed of light gives milliseconds.
 * SignalDelay adds the receiver's own delay, and totalNs and trueUtc both build on totalMs, so
 * they agree on the correction. Nothing is cached: a computed path is worked out again at each
 * call.
 */
#include "output/path_delay.h"

#include <cmath>
#include <cstdio>

#include "app/settings.h"

namespace {

constexpr double kEarthRadiusKm = 6371.0;
constexpr double kLightKmPerMs = 299.792458;
constexpr double kLayerHeightKm = 300.0;
constexpr double kMinElevationDeg = 3.0;
constexpr double kGroundWaveKm = 100.0;
constexpr double kPi = 3.14159265358979323846;

double radians(double degrees) { return degrees * kPi / 180.0; }

// The ground covered by one hop whose rays leave at the lowest elevation: the
// ray meets the layer at central angle π/2 − ε − asin(R·cos ε / (R + h)).
double longestHopKm() {
    // At 3° the ray meets the layer about 14.5° of arc away, so a hop spans about 2 · 6371 ·
    // 0.2531 ≈ 3225 km.
    const double e = radians(kMinElevationDeg);
    const double toLayer =
        kPi / 2 - e - std::asin(kEarthRadiusKm * std::cos(e) / (kEarthRadiusKm + kLayerHeightKm));
    return 2 * kEarthRadiusKm * toLayer;
}

// Ground to the layer above a point `halfHopKm` along the ground.
double legKm(double halfHopKm) {
    const double top = kEarthRadiusKm + kLayerHeightKm;
    const double angle = halfHopKm / kEarthRadiusKm;
    // Law of cosines in the triangle of earth's centre, ground point and layer point. For half of
    // a 2391 km hop the angle is 0.1876 rad and the leg about 1258 km, so the two legs take 8.4
    // ms.
    return std::sqrt(kEarthRadiusKm * kEarthRadiusKm + top * top -
                     2 * kEarthRadiusKm * top * std::cos(angle));
}

// "8.4 ms (WWV, 2391 km, 1 hop)"
std::string describePath(const StationProfile& station, GeoPosition receiver) {
    const SignalPath path = signalPath(greatCircleKm(receiver, station.site));
    const std::string how = path.hops == 0   ? "ground wave"
                            : path.hops == 1 ? "1 hop"
                                             : std::to_string(path.hops) + " hops";
    char text[96];
    std::snprintf(text, sizeof text, "%.1f ms (%s, %.0f km, %s)", path.delayMs(), station.name,
                  path.groundKm, how.c_str());
    return text;
}

}  // namespace

const StationProfile* findStation(std::string_view name) {
    for (const StationProfile* station : kStationProfiles) {
        if (name == station->name) return station;
    }
    return nullptr;
}

double greatCircleKm(GeoPosition a, GeoPosition b) {
    // Longitudes need no wrapping at the date line: 179.5 to -179.5 gives -359 degrees, whose half
    // has the same squared sine as half a degree.
    const double dLat = radians(b.latitudeDeg - a.latitudeDeg);
    const double dLon = radians(b.longitudeDeg - a.longitudeDeg);
    const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(radians(a.latitudeDeg)) * std::cos(radians(b.latitudeDeg)) *
                         std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can push h a hair past 1 at the antipode.
    return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::fmin(h, 1.0)));
}

double SignalPath::delayMs() const { return pathKm / kLightKmPerMs; }

SignalPath signalPath(double groundKm) {
    SignalPath path;
    path.groundKm = groundKm;
    if (groundKm < kGroundWaveKm) {
        path.pathKm = groundKm;
        return path;
    }
    // From 100 km up there is at least one hop, so the division below is never by zero. 4000 km
    // gives ceil(1.24) = 2 hops, each leg covering 1000 km of ground.
    path.hops = static_cast<int>(std::ceil(groundKm / longestHopKm()));
    path.pathKm = 2 * path.hops * legKm(groundKm / (2 * path.hops));
    return path;
}

SignalDelay::SignalDelay(bool receiverKnown, GeoPosition receiver, double propagationMs,
                         double receiverMs)
    : m_receiverKnown(receiverKnown),
      m_receiver(receiver),
      m_propagationMs(propagationMs),
      m_receiverMs(receiverMs) {}

double SignalDelay::propagationMs(std::string_view station) const {
    // A configured value, 0 included, wins over the computed path and applies whatever station is
    // named. Otherwise an unknown receiver position or station yields 0, which leaves just the
    // receiver's delay in the total.
    if (m_propagationMs >= 0.0) return m_propagationMs;
    const StationProfile* site = findStation(station);
    if (!m_receiverKnown || site == nullptr) return 0.0;
    return signalPath(greatCircleKm(m_receiver, site->site)).delayMs();
}

double SignalDelay::totalMs(std::string_view station) const {
    return propagationMs(station) + m_receiverMs;
}

int64_t SignalDelay::totalNs(std::string_view station) const {
    return static_cast<int64_t>(std::llround(totalMs(station) * 1e6));
}

std::chrono::system_clock::time_point SignalDelay::trueUtc(
    std::chrono::system_clock::time_point decoded, std::string_view station) const {
    using namespace std::chrono;
    // The system clock may tick more coarsely than a nanosecond; the cast drops the remainder.
    return decoded + duration_cast<system_clock::duration>(nanoseconds(totalNs(station)));
}

std::string SignalDelay::describe() const {
    char text[96];
    std::string out;
    // A propagation delay set to 0, or left negative without a receiver position, adds no text.
    if (propagationComputed()) {
        for (const StationProfile* station : kStationProfiles) {
            out += out.empty() ? "Path delay: " : ", ";
            out += describePath(*station, m_receiver);
        }
    } else if (m_propagationMs > 0.0) {
        std::snprintf(text, sizeof text, "Path delay: %.1f ms (propagationDelayMs)",
                      m_propagationMs);
        out = text;
    }
    if (m_receiverMs != 0.0) {
        std::snprintf(text, sizeof text, "%.1f ms", m_receiverMs);
        out += out.empty() ? "Receiver delay: " : "; receiver delay: ";
        out += text;
    }
    return out;
}

SignalDelay signalDelayFrom(const Settings& settings) {
    const GeoPosition receiver{settings.receiverLatitude, settings.receiverLongitude};
    return SignalDelay(settings.receiverPositionKnown(), receiver, settings.propagationDelayMs,
                       settings.receiverDelayMs);
}
