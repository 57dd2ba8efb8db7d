#include "core/deck_manager.h"

namespace keyvane {

std::vector<DeckInfo> DeckManager::enumerate_all_decks() { return {}; }

} // namespace keyvane
