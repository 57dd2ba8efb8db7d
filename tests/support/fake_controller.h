// A stand-in for the application controller, as the main window and the settings dialog see it: counts the
// calls and answers with what the test set.
#pragma once

#include "gui/controller_interface.h"

#include <optional>
#include <utility>
#include <vector>

namespace keyvane::test {

class FakeController : public ControllerInterface {
public:
    std::vector<DeckInfo> decks;                   // answered by refresh_deck_list
    std::optional<std::pair<int, int>> state_size; // answered by state_grid_size
    int refresh_deck_list_calls = 0;
    std::vector<int> brightness_calls;
    int reconfigure_calls = 0;
    int reload_deck_calls = 0;
    int reload_theme_calls = 0;

    std::vector<DeckInfo> refresh_deck_list() override {
        ++refresh_deck_list_calls;
        return decks;
    }
    void apply_brightness(int brightness) override { brightness_calls.push_back(brightness); }
    void reconfigure_grid_for_virtual_deck() override { ++reconfigure_calls; }
    void reload_deck_connection() override { ++reload_deck_calls; }
    void reload_theme() override { ++reload_theme_calls; }
    std::optional<std::pair<int, int>> state_grid_size() const override { return state_size; }

    int total_calls() const {
        return static_cast<int>(brightness_calls.size()) + reconfigure_calls + reload_deck_calls + reload_theme_calls;
    }
};

} // namespace keyvane::test
