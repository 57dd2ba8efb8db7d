/*
 * Passes the controller's view calls on to the main window and its deck widget, most of them
 * unchanged. Key pictures take the longest path: set_key_image checks the index, clears the key
 * for a null image, and otherwise gets a pixmap from a cache of recently used ones. That cache
 * pairs a list, which keeps the order of use, with a map from picture key to list position; the
 * two must always change together.
 */
#include "gui/window_view.h"

#include "gui/deck_button.h"
#include "gui/deck_widget.h"
#include "gui/main_window.h"

#include <QPixmap>

namespace keyvane {

WindowView::WindowView(MainWindow& window) : window_(window) {}

void WindowView::set_controller(ControllerInterface* controller) { window_.set_app_controller(controller); }

void WindowView::show_server_status(bool connected, const QString& message) {
    window_.update_zorva_status(connected, message);
}

void WindowView::show_deck_status(bool connected, const QString& deck_model) {
    window_.update_deck_status(connected, deck_model);
}

void WindowView::show_message(const QString& message, int duration_ms) { window_.show_message(message, duration_ms); }

void WindowView::show_connection_notice(const QString& text) { window_.show_connection_notice(text); }

void WindowView::hide_connection_notice() { window_.hide_connection_notice(); }

void WindowView::show_info(const InfoSummary& summary) { window_.update_info_summary(summary); }

void WindowView::configure_grid(std::optional<GridSize> physical_deck_size) {
    std::optional<GridSize> physical;
    if (physical_deck_size)
        physical = *physical_deck_size;
    window_.configure_deck_grid(physical, std::nullopt);
}

GridSize WindowView::grid_size() const {
    const auto [rows, columns] = window_.deck_widget()->get_grid_size();
    return {rows, columns};
}

int WindowView::key_pixel_size() const { return window_.deck_widget()->key_size(); }

void WindowView::set_key_image(int key_index, const QImage& image) {
    DeckWidget* deck = window_.deck_widget();
    // With 15 buttons, indexes 0 to 14 pass and 15 is ignored. Checking first also keeps a dropped
    // picture out of the cache.
    if (key_index < 0 || key_index >= deck->get_button_count())
        return;
    if (image.isNull())
        deck->clear_button(key_index);
    else
        deck->set_button_image(key_index, _pixmap_of(image));
}

// Copies of a QImage share one cacheKey until one is altered, so a match means the same pixels.
// Equal pictures built separately have different keys and are converted separately.
QPixmap WindowView::_pixmap_of(const QImage& image) {
    const qint64 key = image.cacheKey();
    if (auto it = pixmap_index_.find(key); it != pixmap_index_.end()) {
        // splice relinks the node without invalidating iterators, so the position held in the map
        // remains right after the move to the front.
        pixmaps_.splice(pixmaps_.begin(), pixmaps_, it->second);
        return it->second->second;
    }
    pixmaps_.emplace_front(key, QPixmap::fromImage(image));
    pixmap_index_.emplace(key, pixmaps_.begin());
    // A 129th entry pushes out the one at the back, the least recently used. The new entry is at
    // the front and survives, which the return relies on.
    while (pixmaps_.size() > PIXMAP_CACHE_SIZE) {
        // The map entry goes first, because its key is read from the list node that pop_back
        // destroys.
        pixmap_index_.erase(pixmaps_.back().first);
        pixmaps_.pop_back();
    }
    return pixmaps_.front().second;
}

void WindowView::set_key_description(int key_index, const QString& text) {
    window_.deck_widget()->set_button_description(key_index, text);
}

void WindowView::set_key_click_mode(int key_index, KeyClickMode mode) {
    window_.deck_widget()->set_button_click_mode(key_index, mode);
}

void WindowView::set_key_long_press(int key_index, bool enabled) {
    window_.deck_widget()->set_button_long_press(key_index, enabled);
}

void WindowView::apply_timing_settings() { window_.apply_timing_settings(); }

void WindowView::show_unplaced_items(const QStringList& names, GridSize grid) {
    window_.show_unplaced_items(names, grid.rows, grid.columns);
}

// Background and text travel together: either both are handed over or both are empty.
void WindowView::apply_window_colors(const std::optional<WindowColors>& colors) {
    if (colors)
        window_.apply_window_colors(colors->background, colors->text);
    else
        window_.apply_window_colors(std::nullopt, std::nullopt);
}

void WindowView::show_deck_locked(bool locked) { window_.show_deck_locked(locked); }

void WindowView::set_screen_image(const QImage& image) { window_.deck_widget()->set_screen_image(image); }

QSize WindowView::screen_pixel_size() const { return window_.deck_widget()->screen_size(); }

} // namespace keyvane
