// The description of one attached deck, as listed for the settings dialog and kept in deck.known_decks, and the
// reason why an attached deck could not be opened, as the window shows it.
#pragma once

#include <string>

namespace keyvane {

struct DeckInfo {
    std::string serial;
    std::string type; // the model's display name as the device reports it
    int rows = 0;
    int columns = 0;
    int keys = 0;
};

struct DeckOpenProblem {
    enum class Kind { Permission, Busy, Other };
    Kind kind = Kind::Other;
    std::string path;   // the device node (or the platform's device path)
    std::string type;   // the model's display name
    std::string serial; // from the USB listing; may be empty
    std::string text;   // what the window says, in plain words, with what the user can do about it
    // First time this problem is reported (it is logged at ERROR then, at DEBUG while it stays the same). It is
    // new again when it changes, or after a deck was used or no deck was attached in between.
    bool is_new = true;

    // The same problem, whether new or not.
    bool same_as(const DeckOpenProblem& other) const {
        return kind == other.kind && path == other.path && type == other.type && serial == other.serial &&
               text == other.text;
    }
};

} // namespace keyvane
