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

void WindowView::show_connection_notice(const QString&) {} // TEMP-MERGE

void WindowView::hide_connection_notice() {} // TEMP-MERGE

void WindowView::show_info(const InfoSummary& summary) { // TEMP-MERGE
    auto first = [](const std::vector<std::string>& names) {
        return names.empty() ? std::optional<QString>() : std::optional<QString>(QString::fromStdString(names.back()));
    };
    window_.update_info_bar(0, first(summary.tx_names), 0, first(summary.rx_names), summary.lower_khz,
                            summary.upper_khz);
}

void WindowView::configure_grid(std::optional<GridSize> physical_deck_size) {
    std::optional<MainWindow::GridSize> physical;
    if (physical_deck_size)
        physical = MainWindow::GridSize{physical_deck_size->rows, physical_deck_size->columns};
    window_.configure_deck_grid(physical, std::nullopt);
}

GridSize WindowView::grid_size() const {
    const auto [rows, columns] = window_.deck_widget()->get_grid_size();
    return {rows, columns};
}

int WindowView::key_pixel_size() const { return DeckButton::BUTTON_SIZE; } // TEMP-MERGE

void WindowView::set_key_image(int key_index, const QImage& image) {
    DeckWidget* deck = window_.deck_widget();
    if (key_index < 0 || key_index >= deck->get_button_count())
        return;
    if (image.isNull())
        deck->clear_button(key_index);
    else
        deck->set_button_image(key_index, QPixmap::fromImage(image));
}

void WindowView::set_key_description(int key_index, const QString& text) { // TEMP-MERGE
    if (auto* key = window_.deck_widget()->button(key_index))
        key->setToolTip(text);
}

void WindowView::set_key_click_mode(int, KeyClickMode) {} // TEMP-MERGE

void WindowView::apply_timing_settings() {} // TEMP-MERGE

} // namespace keyvane
