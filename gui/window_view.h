// The main window as the controller sees it: each ControllerView operation turned into the window's own. Owned
// by the program beside the window it wraps (which must outlive it); GUI thread only.
#pragma once

#include "core/controller/controller_view.h"

#include <QPixmap>

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace keyvane {

class MainWindow;

class WindowView : public ControllerView {
public:
    explicit WindowView(MainWindow& window);

    void set_controller(ControllerInterface* controller) override;
    void show_server_status(bool connected, const QString& message) override;
    void show_deck_status(bool connected, const QString& deck_model) override;
    void show_message(const QString& message, int duration_ms) override;
    void show_connection_notice(const QString& text) override;
    void hide_connection_notice() override;
    void show_info(const InfoSummary& summary) override;
    void configure_grid(std::optional<GridSize> physical_deck_size) override;
    GridSize grid_size() const override;
    int key_pixel_size() const override;
    void set_key_image(int key_index, const QImage& image) override;
    void set_key_description(int key_index, const QString& text) override;
    void set_key_click_mode(int key_index, KeyClickMode mode) override;
    void set_key_long_press(int key_index, bool enabled) override;
    void apply_timing_settings() override;
    void show_unplaced_items(const QStringList& names, GridSize grid) override;
    void apply_window_colors(const std::optional<WindowColors>& colors) override;
    void show_deck_locked(bool locked) override;
    void set_screen_image(const QImage& image) override;
    QSize screen_pixel_size() const override;

    // On-screen pixmaps kept for the most recent key pictures.
    static constexpr std::size_t PIXMAP_CACHE_SIZE = 128;

private:
    // The pixmap of a key picture (by QImage::cacheKey), the same one each time the same picture (a look that has
    // not changed) is shown again. A key's icon draws through Qt's pixmap cache, which files a drawing under the
    // pixmap's own key: a new pixmap for every State filled that cache with drawings never used again.
    QPixmap _pixmap_of(const QImage& image);

    MainWindow& window_;
    std::list<std::pair<qint64, QPixmap>> pixmaps_; // most recently used first
    std::unordered_map<qint64, std::list<std::pair<qint64, QPixmap>>::iterator> pixmap_index_;
};

} // namespace keyvane
