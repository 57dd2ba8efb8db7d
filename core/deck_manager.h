// Placeholder until the deck device layer lands: only the listing of attached decks, which finds none.
#pragma once

#include "core/deck_info.h"

#include <vector>

namespace keyvane {

class DeckManager {
public:
    // Lists every attached deck; never fails (an error gives an empty or shorter list). Any thread.
    static std::vector<DeckInfo> enumerate_all_decks();
};

} // namespace keyvane
