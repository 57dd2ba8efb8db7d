// What the main window and the settings dialog ask of the application controller. The controller implements it
// and hands itself to the window (MainWindow::set_app_controller) and, through the window, to the dialog.
// Every operation is called on the GUI thread only.
#pragma once

#include "core/deck_info.h"

#include <optional>
#include <utility>
#include <vector>

namespace keyvane {

class ControllerInterface {
public:
    virtual ~ControllerInterface() = default;

    // The attached decks, after briefly releasing the deck in use so that it can be listed too; possibly empty.
    virtual std::vector<DeckInfo> refresh_deck_list() = 0;
    // Sends the brightness (percent) to the deck in use, if any.
    virtual void apply_brightness(int brightness) = 0;
    // Rebuilds the grid for a changed virtual deck model (no effect while a physical deck is in use).
    virtual void reconfigure_grid_for_virtual_deck() = 0;
    // Closes the deck in use and opens the one now selected in the configuration.
    virtual void reload_deck_connection() = 0;
    // Loads the configured theme and redraws every key.
    virtual void reload_theme() = 0;
    // The (deck_rows, deck_columns) the current state model was built with, or nothing when there is no model.
    virtual std::optional<std::pair<int, int>> state_grid_size() const = 0;
};

} // namespace keyvane
