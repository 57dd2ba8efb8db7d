// Carries out saved settings at run time for the application controller: the theme, the selected deck, the virtual
// deck model, the brightness, the server address and the gesture timing, and tells the user what happened. A part
// of the controller (it reaches the controller's session, deck supervisor and painter); GUI thread.
#pragma once

#include <QStringList>

#include <optional>
#include <string>

namespace keyvane {

class ApplicationController;
class ConfigManager;

// deck.selected_serial, when it names a deck.
std::optional<std::string> selected_serial(const ConfigManager& config);

class SettingsApplier {
public:
    explicit SettingsApplier(ApplicationController& controller) : controller_(controller) {}

    // Whatever differs from what runs now. When another deck was selected, the rest waits for its answer
    // (deck_answered), so that the grid and the message follow the deck that is really in use.
    void apply();
    // The newly selected deck has answered (opened or not).
    void deck_answered();

    void apply_brightness(int brightness);
    void reconfigure_grid_for_virtual_deck();
    void reload_deck_connection();

private:
    void _finish(QStringList done, bool deck_reloaded);

    ApplicationController& controller_;
    std::optional<QStringList> pending_; // apply() waiting for the newly selected deck
};

} // namespace keyvane
