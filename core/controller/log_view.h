// The view of a program without a window: it shows nothing and writes to the log what the window would show. The
// lights and status messages at INFO, a failure or the offline notice at WARNING, errors at ERROR; the info bar's
// antennas and band when they change. The same line again (the server retrying every few seconds) goes to DEBUG,
// so the log shows each change once. The grid keeps the size it was given, as the window's would.
// GUI thread only, like every view.
#pragma once

#include "core/config_manager.h"
#include "core/controller/controller_view.h"

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace keyvane {

class LogView : public ControllerView {
public:
    explicit LogView(const ConfigManager& config_manager);

    void set_controller(ControllerInterface* controller) override { controller_ = controller; }
    ControllerInterface* controller() const { return controller_; }

    void show_server_status(bool connected, const QString& message) override;
    void show_deck_status(bool connected, const QString& deck_model) override;
    void show_message(const QString& message, int duration_ms) override;
    void show_connection_notice(const QString& text) override;
    void hide_connection_notice() override;
    void show_info(const InfoSummary& summary) override;

    void configure_grid(std::optional<GridSize> physical_deck_size) override;
    GridSize grid_size() const override { return grid_; }
    int key_pixel_size() const override { return KEY_PIXEL_SIZE; }
    void set_key_image(int, const QImage&) override {}
    void set_key_description(int, const QString&) override {}
    void set_key_click_mode(int, KeyClickMode) override {}
    void set_key_long_press(int, bool) override {}
    void apply_timing_settings() override {}

    // The size the unseen on-screen keys are drawn at: the deck's size without a deck.
    static constexpr int KEY_PIXEL_SIZE = 72;

    // The level a message is logged at: a failure WARNING, an error ERROR, anything else INFO.
    static spdlog::level::level_enum level_of(const QString& message);

private:
    // Logs `text` at `level` unless it repeats `last` (then at DEBUG); remembers it in `last`.
    void _log_once(spdlog::level::level_enum level, const std::string& text, std::string& last);

    const ConfigManager& config_manager_;
    std::shared_ptr<spdlog::logger> log_;
    ControllerInterface* controller_ = nullptr;
    GridSize grid_;
    std::string last_server_;
    std::string last_deck_;
    std::string last_message_;
    std::string last_notice_;
    std::string last_info_;
};

} // namespace keyvane
