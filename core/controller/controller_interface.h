// What the window and the settings dialog ask of the application controller. The controller implements it and
// hands itself to the window through ControllerView::set_controller. Every operation is called on the GUI thread
// only and returns without waiting for the network or the deck's USB writes.
#pragma once

#include "core/deck_info.h"

#include <QPoint>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {

// An item of the switch by its short name and the server's grid position (row, column).
struct ItemPosition {
    std::string name;
    int row = 0;
    int column = 0;
};

// What a virtual key was asked to do.
enum class VirtualGesture {
    Click,       // a single click (or Space/Enter)
    DoubleClick, // two clicks within the double-click window
    RxOnly,      // a long press, a right click or Shift+Enter: receive on this antenna only
};

class ControllerInterface {
public:
    virtual ~ControllerInterface() = default;

    // Receives the attached decks (possibly none), on the GUI thread.
    using DeckListReceiver = std::function<void(std::vector<DeckInfo> decks)>;
    // Lists the attached decks in the background, after briefly releasing the deck in use so that it can be listed
    // too, and hands the list to `receiver` when it is there (never before this call has returned); a controller
    // that stops first drops it. Returns at once.
    virtual void refresh_deck_list(DeckListReceiver receiver) = 0;
    // The (deck_rows, deck_columns) the current state model was built with, or nothing when there is no model.
    virtual std::optional<GridSize> state_grid_size() const = 0;
    // Every antenna and function of the switch with its grid position, as last described; empty before that.
    virtual std::vector<ItemPosition> item_positions() const { return {}; }

    // The settings were saved (OK or Apply): carries out whatever differs from what runs now (theme, deck, virtual
    // model, brightness, server address, gesture timing) and tells the user what happened.
    virtual void apply_settings() = 0;
    // A gesture on a key of the on-screen deck.
    virtual void virtual_key_gesture(int key_index, VirtualGesture gesture) = 0;
    // The on-screen keys were resized: their pictures are drawn again at the new size.
    virtual void virtual_key_size_changed(int pixels) = 0;

    // The on-screen dials of the Stream Deck + model, which behave as the deck's first two dials: turned by
    // `steps` clicks (positive: clockwise), or pressed (a press and its release).
    virtual void virtual_dial_turned(int dial, int steps) {
        (void)dial;
        (void)steps;
    }
    virtual void virtual_dial_pressed(int dial) { (void)dial; }
    // A tap on the on-screen strip, in the strip's pixels as it is drawn (screen_pixel_size of the view).
    virtual void virtual_strip_tapped(QPoint position) { (void)position; }
    // View > Lock the deck and the tray menu: while locked no press on either deck switches anything. Saved.
    virtual void set_deck_locked(bool locked) { (void)locked; }
    virtual bool deck_locked() const { return false; }
};

} // namespace keyvane
