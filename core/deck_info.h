// The description of one attached deck, as listed for the settings dialog and kept in deck.known_decks.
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

} // namespace keyvane
