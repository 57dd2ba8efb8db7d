// What a deck reports besides its keys: its dials (the Stream Deck + and + XL), its touch strip (the same decks)
// and its two touch sensors (the Stream Deck Neo).
#pragma once

#include <QPoint>

namespace keyvane {

struct DeckInput {
    enum class Kind {
        DialTurned,       // `index` turned by `steps` clicks (positive: clockwise); one report may carry many
        DialPressed,      // `index` went down
        DialReleased,     // `index` came up
        StripTapped,      // a short touch at `position` (strip pixels, as the operator sees the strip)
        StripLongPressed, // a long touch at `position`
        StripSwiped,      // from `position` to `end`
        SensorPressed,    // touch sensor `index` (0: the left one, 1: the right one) touched
        SensorReleased,   // and let go
    };
    Kind kind = Kind::DialTurned;
    int index = 0;
    int steps = 0;
    QPoint position;
    QPoint end;

    bool operator==(const DeckInput&) const = default;
};

} // namespace keyvane
