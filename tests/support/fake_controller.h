// A stand-in for the application controller, as the main window and the settings dialog see it: counts the
// calls and answers with what the test set.
#pragma once

#include "core/controller/controller_interface.h"

#include <optional>
#include <utility>
#include <vector>

namespace keyvane::test {

class FakeController : public ControllerInterface {
public:
    std::vector<DeckInfo> decks;                 // answered by refresh_deck_list
    std::optional<keyvane::GridSize> state_size; // answered by state_grid_size
    std::vector<ItemPosition> items;             // answered by item_positions
    int refresh_deck_list_calls = 0;
    std::vector<int> brightness_calls;
    int reconfigure_calls = 0;
    int reload_deck_calls = 0;
    int reload_theme_calls = 0;

    // With `hold_deck_lists`, the answers wait in `held_deck_lists` until the test answers them (as a controller
    // whose worker is busy with a slow deck).
    bool hold_deck_lists = false;
    std::vector<DeckListReceiver> held_deck_lists;

    void refresh_deck_list(DeckListReceiver receiver) override {
        ++refresh_deck_list_calls;
        if (hold_deck_lists)
            held_deck_lists.push_back(std::move(receiver));
        else
            receiver(decks);
    }
    // What the controller does for the settings by itself (not part of the interface, so the window cannot ask
    // for it): counted all the same, should a test call it.
    void apply_brightness(int brightness) { brightness_calls.push_back(brightness); }
    void reconfigure_grid_for_virtual_deck() { ++reconfigure_calls; }
    void reload_deck_connection() { ++reload_deck_calls; }
    void reload_theme() { ++reload_theme_calls; }
    std::optional<keyvane::GridSize> state_grid_size() const override { return state_size; }
    std::vector<ItemPosition> item_positions() const override { return items; }
    void apply_settings() override { ++apply_settings_calls; }
    void virtual_key_gesture(int key_index, VirtualGesture gesture) override {
        gestures.emplace_back(key_index, gesture);
    }
    void virtual_key_size_changed(int pixels) override { key_sizes.push_back(pixels); }
    int apply_settings_calls = 0;
    std::vector<std::pair<int, VirtualGesture>> gestures;
    std::vector<int> key_sizes;

    int total_calls() const {
        return static_cast<int>(brightness_calls.size()) + reconfigure_calls + reload_deck_calls + reload_theme_calls;
    }
};

} // namespace keyvane::test
