// What the controller asks of the window: lights, messages, the persistent connection notice, the info bar, the
// virtual grid and its keys. The main window implements it (gui/window_view); tests use a small fake. Every
// operation is called on the GUI thread only, and none of them may block.
#pragma once

#include "core/grid_size.h"
#include "core/info_summary.h"

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace keyvane {

class ControllerInterface;

// The colours a theme asks for around the keys: the window's background and its text.
struct WindowColors {
    QColor background;
    QColor text;
    bool operator==(const WindowColors&) const = default;
};

// How a virtual key reports a left click. WaitForDouble holds each first click for the double-click window and
// reports a single or a double click; Instant reports every click as a single click at once (a second click within
// the window is a second single click, never a double click).
enum class KeyClickMode { Instant, WaitForDouble };

class ControllerView {
public:
    virtual ~ControllerView() = default;

    // The controller that the window's keys, menus and settings talk to; nullptr when it goes.
    virtual void set_controller(ControllerInterface* controller) = 0;

    // The server light, with a status bar message (the standard text when empty).
    virtual void show_server_status(bool connected, const QString& message) = 0;
    // The deck light; not connected ignores the model name.
    virtual void show_deck_status(bool connected, const QString& deck_model) = 0;
    // A temporary status bar message (duration in ms; 0 keeps it until the next one).
    virtual void show_message(const QString& message, int duration_ms) = 0;
    // A notice that stays until hidden, with a way to the settings (the server cannot be reached, ...).
    virtual void show_connection_notice(const QString& text) = 0;
    virtual void hide_connection_notice() = 0;
    virtual void show_info(const InfoSummary& summary) = 0;

    // Rebuilds the virtual grid: the physical deck's size when given, else the configured virtual model's.
    virtual void configure_grid(std::optional<GridSize> physical_deck_size) = 0;
    virtual GridSize grid_size() const = 0;
    // The edge of a virtual key in pixels, as it is displayed now: key images are drawn at this size.
    virtual int key_pixel_size() const = 0;
    // A key's picture (a null image clears it), its description (tool tip, accessible name) and click mode.
    virtual void set_key_image(int key_index, const QImage& image) = 0;
    virtual void set_key_description(int key_index, const QString& text) = 0;
    virtual void set_key_click_mode(int key_index, KeyClickMode mode) = 0;
    // Whether holding the key is a gesture of its own (an antenna's RX-only selection); without one a key held
    // for any time is one click at its release, as on the deck.
    virtual void set_key_long_press(int key_index, bool enabled) = 0;
    // The gesture timing from the configuration, for the virtual keys.
    virtual void apply_timing_settings() = 0;

    // The items of the switch that have no key on the grid (names as the switch gives them), said where the user
    // sees it until the list changes; an empty list takes the word back.
    virtual void show_unplaced_items(const QStringList& names, GridSize grid) {
        (void)names;
        (void)grid;
    }
    // The window around the keys in the theme's colours; nothing gives the desktop's own colours back.
    virtual void apply_window_colors(const std::optional<WindowColors>& colors) { (void)colors; }

    // The deck is locked (or no longer): the info bar's lock mark and the check of View > Lock the deck and of
    // the tray menu's entry.
    virtual void show_deck_locked(bool locked) { (void)locked; }
    // The station screen of the on-screen Stream Deck + (the strip above its dials); a null image clears it.
    virtual void set_screen_image(const QImage& image) { (void)image; }
    // The size the on-screen strip is drawn at; empty while the on-screen deck has no strip.
    virtual QSize screen_pixel_size() const { return {}; }
};

} // namespace keyvane
