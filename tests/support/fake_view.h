// A stand-in for the main window as the controller sees it: keeps what the controller last showed, so a test can
// read it the way a user would read the window (lights, status message, notice, info bar, keys).
#pragma once

#include "core/controller/controller_interface.h"
#include "core/controller/controller_view.h"

#include <map>
#include <optional>
#include <vector>

namespace keyvane::test {

class FakeView : public ControllerView {
public:
    ControllerInterface* controller = nullptr;
    bool server_connected = false;
    QString server_message;
    bool deck_connected = false;
    QString deck_model;
    QString message;               // the last status bar message
    std::vector<QString> messages; // every one of them, in order
    std::optional<QString> notice; // the persistent notice, while shown
    InfoSummary info;
    int info_updates = 0;
    GridSize grid;
    int grids_built = 0;
    int key_size = 72;
    std::map<int, QImage> keys; // a cleared key has no entry
    std::map<int, QString> descriptions;
    std::map<int, KeyClickMode> click_modes;
    std::map<int, bool> long_presses;
    int timing_applied = 0;
    std::pair<int, int> virtual_model{3, 5}; // the grid built without a physical deck
    QStringList unplaced;                    // the items said not to be on the deck, while said
    std::optional<WindowColors> window_colors;
    std::optional<bool> deck_locked; // the last lock mark shown
    int lock_marks = 0;              // how often it was shown
    QSize strip_size;                // the on-screen strip's size; empty: the on-screen deck has none
    QImage strip;                    // what the on-screen strip shows
    int strip_images = 0;            // pictures it was given

    void set_controller(ControllerInterface* c) override { controller = c; }
    void show_server_status(bool connected, const QString& text) override {
        server_connected = connected;
        server_message = text;
        show_message(text, 3000);
    }
    void show_deck_status(bool connected, const QString& model) override {
        deck_connected = connected;
        deck_model = connected ? model : QString();
    }
    void show_message(const QString& text, int) override {
        message = text;
        messages.push_back(text);
    }
    void show_connection_notice(const QString& text) override { notice = text; }
    void hide_connection_notice() override { notice.reset(); }
    void show_info(const InfoSummary& summary) override {
        info = summary;
        ++info_updates;
    }
    void configure_grid(std::optional<GridSize> physical) override {
        grid = physical ? *physical : GridSize{virtual_model.first, virtual_model.second};
        keys.clear();
        descriptions.clear();
        click_modes.clear();
        long_presses.clear();
        ++grids_built;
    }
    GridSize grid_size() const override { return grid; }
    int key_pixel_size() const override { return key_size; }
    void set_key_image(int key, const QImage& image) override {
        if (image.isNull())
            keys.erase(key);
        else
            keys[key] = image;
    }
    void set_key_description(int key, const QString& text) override { descriptions[key] = text; }
    void set_key_click_mode(int key, KeyClickMode mode) override { click_modes[key] = mode; }
    void set_key_long_press(int key, bool enabled) override { long_presses[key] = enabled; }
    void apply_timing_settings() override { ++timing_applied; }
    void show_unplaced_items(const QStringList& names, GridSize) override { unplaced = names; }
    void apply_window_colors(const std::optional<WindowColors>& colors) override { window_colors = colors; }
    void show_deck_locked(bool locked) override {
        deck_locked = locked;
        ++lock_marks;
    }
    void set_screen_image(const QImage& image) override {
        strip = image;
        ++strip_images;
    }
    QSize screen_pixel_size() const override { return strip_size; }

    bool has_message(const QString& text) const {
        for (const auto& m : messages)
            if (m == text)
                return true;
        return false;
    }
};

} // namespace keyvane::test
