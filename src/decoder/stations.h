// The time stations the decoder hears: what each sends and where from. Every
// part of the program that has one of something for each station loops over
// this table; a third station is a row more.
#pragma once

struct GeoPosition {
    double latitudeDeg = 0.0;   // north positive
    double longitudeDeg = 0.0;  // east positive
};

// The tones a station sends, each moved up by the receiver offset in the
// audio (a receiver tuned that many hertz below the carrier in USB puts every
// tone that much higher), and its transmitter's site.
struct StationProfile {
    const char* name;
    float tickHz;        // the 5 ms second tick
    float minuteToneHz;  // the 800 ms tone at second 0
    float hourToneHz;    // the minute tone at the top of the hour
    GeoPosition site;
};

constexpr StationProfile kWwv{"WWV", 1000.0f, 1000.0f, 1500.0f,
                              {40.6781, -105.0469}};  // Fort Collins, Colorado
constexpr StationProfile kWwvh{"WWVH", 1200.0f, 1200.0f, 1500.0f,
                               {21.9886, -159.7642}};  // Kekaha, Kauai, Hawaii

constexpr int kStations = 2;
// In the order the decoder numbers them (WwvTime::station): 0 WWV, 1 WWVH.
constexpr const StationProfile* kStationProfiles[kStations] = {&kWwv, &kWwvh};
