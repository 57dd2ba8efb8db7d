/*
 * Brings the running controller in line with saved settings, touching the theme, deck, grid and
 * server only where they differ. apply() handles the theme, then either goes straight on to
 * _finish() or, when another deck has to be opened, parks its messages in pending_ and returns.
 * deck_answered() later takes them out and runs the same _finish(). There the virtual grid comes
 * before the server address, because a session for a new address takes over the grid of the
 * session then in place. The messages gathered on the way are shown together at the end.
 */
#include "core/controller/settings_applier.h"

#include "core/controller/application_controller.h"
#include "core/controller/link_status.h"
#include "core/deck_manager.h"
#include "core/theme_manager.h"
#include "utils/gui_thread.h"
#include "utils/logging.h"

namespace keyvane {

namespace {

// Fetched on first use instead of at static initialisation, then kept for the life of the program.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("application_controller");
    return logger;
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Rows come first: 3 rows of 5 columns give "3x5".
std::string size_text(GridSize grid) { return std::to_string(grid.rows) + "x" + std::to_string(grid.columns); }

} // namespace

// A value that is not a string counts as no selection, just like an empty one.
std::optional<std::string> selected_serial(const ConfigManager& config) {
    const auto value = config.get("deck", "selected_serial");
    if (value.is_string() && !value.get<std::string>().empty())
        return value.get<std::string>();
    return std::nullopt;
}

void SettingsApplier::apply() {
    assert_gui_thread();
    ApplicationController& c = controller_;
    QStringList done;
    // The theme.
    const std::string theme = c.config_manager.get_string("app", "theme_name");
    // A theme in error is loaded again even under an unchanged name, so saving the settings once
    // more retries it.
    if (theme != c.painter_->theme_manager()->theme_name || !c.painter_->theme_ok()) {
        c.reload_theme();
        done << (c.painter_->theme_ok() ? QStringLiteral("Theme '%1' loaded")
                                        : QStringLiteral("Theme '%1' has errors, keys "
                                                         "use the fallback look"))
                    .arg(qtext(theme));
    }
    // The deck: another one selected than the one in use, or one selected while none is in use. The rest waits
    // for its answer, so that the grid and the message follow the deck that is really in use.
    const auto wanted_serial = selected_serial(c.config_manager);
    // Without a selected serial the deck in use stays. With serial A selected and A in use nothing
    // happens; the same A with no deck in use is tried again.
    if (c.started_ && !c.stopped_ &&
        (wanted_serial ? wanted_serial != c.deck_supervisor_->serial() || !c._deck_in_use() : false)) {
        // Stored before the reload starts, so that the answer finds the list waiting whenever it
        // comes.
        pending_ = done;
        reload_deck_connection();
        return;
    }
    _finish(std::move(done), false);
}

// An answer that no apply() waits for changes nothing here.
void SettingsApplier::deck_answered() {
    if (!pending_)
        return;
    // Moving the list out leaves the optional engaged; reset() is what makes a second answer
    // return early.
    QStringList done = std::move(*pending_);
    pending_.reset();
    _finish(std::move(done), true);
}

void SettingsApplier::_finish(QStringList done, bool deck_reloaded) {
    ApplicationController& c = controller_;
    bool deck_failed = false;
    if (deck_reloaded) {
        deck_failed = !c._deck_in_use();
        done << (deck_failed ? QStringLiteral("Failed to connect to selected deck")
                             : QStringLiteral("Stream Deck connected: %1").arg(qtext(c._deck_type())));
    }
    // The virtual model: applies at once without a deck, and is kept for later with one.
    const GridSize virtual_grid = c.config_manager.get_virtual_deck_size();
    // A reference, not a copy: after the grid step has replaced the session, the server check
    // below sees the new one.
    const auto& session = c.session_;
    if (c._deck_in_use()) {
        if (c.view.grid_size() != virtual_grid && !deck_failed && session && session->grid() != virtual_grid)
            done << QStringLiteral("Virtual deck setting saved (will apply when no physical deck)");
    } else if (session && (session->grid() != virtual_grid || c.view.grid_size() != virtual_grid)) {
        // This shows a message of its own, which the closing message of this method then follows.
        reconfigure_grid_for_virtual_deck();
        done << QStringLiteral("Virtual deck layout updated");
    }
    // The brightness goes to whatever deck is in use.
    apply_brightness(c.config_manager.get_int("deck", "brightness"));
    // The server: a new address, station or radio is a new session on the same grid.
    const ServerAddress address = c._server_address();
    // Host, port, station and radio all count in this comparison. Without a session there is
    // nothing to replace.
    if (session && address != session->address()) {
        log()->info("Server settings changed, connecting to {}", address.text());
        c._replace_session(address, session->grid());
        c.view.show_server_status(false, QStringLiteral("Connecting to ") + qtext(address.text()));
        c.view.show_connection_notice(link_text::connecting(address));
        emit c.link_state_changed(false, QStringLiteral("Connecting to ") + qtext(address.text()));
        // The new session comes with a new state model, so the keys and the info bar are redrawn
        // from that.
        c._update_all_displays();
        c._update_info_bar();
        done << QStringLiteral("Connecting to the new server address %1").arg(qtext(address.text()));
    }
    c.view.apply_timing_settings();
    c.deck_controls_->settings_applied();
    if (done.isEmpty())
        c.view.show_message(QStringLiteral("Settings saved"), 2000);
    else
        c.view.show_message(done.join(QStringLiteral("; ")), deck_failed ? 8000 : 5000);
}

void SettingsApplier::apply_brightness(int brightness) {
    ApplicationController& c = controller_;
    if (c._deck_in_use()) {
        log()->info("Applying brightness: {}%", brightness);
        c.deck_manager()->set_brightness(brightness);
    } else {
        log()->debug("No deck connected, brightness will be applied on next connection");
    }
}

void SettingsApplier::reconfigure_grid_for_virtual_deck() {
    ApplicationController& c = controller_;
    log()->info("Reconfiguring for virtual deck model change...");
    if (c._deck_in_use()) {
        log()->info("Physical deck connected - virtual deck setting saved for later use");
        c.view.show_message(QStringLiteral("Virtual deck setting saved (will apply when no physical deck)"), 3000);
        return;
    }
    // Without a session the current size is a default GridSize, and only the view is configured.
    const GridSize wanted = c._wanted_grid();
    const GridSize current = c.session_ ? c.session_->grid() : GridSize{};
    if (wanted == current && c.view.grid_size() == wanted) {
        log()->debug("Virtual deck size unchanged ({})", size_text(current));
        return;
    }
    log()->info("Grid size changing from {} to {}", size_text(current), size_text(wanted));
    // A session's grid is fixed at creation, so another size needs another session. If the session
    // already has 4x8 and just the view shows 3x5, the connection is kept.
    if (c.session_ && wanted != current)
        c._replace_session(c.session_->address(), wanted);
    c.view.configure_grid(std::nullopt);
    c._update_all_displays();
    c._update_info_bar();
    c.view.show_message(QStringLiteral("Virtual deck layout updated"), 3000);
    log()->info("✓ Virtual deck reconfigured successfully");
}

void SettingsApplier::reload_deck_connection() {
    assert_gui_thread();
    ApplicationController& c = controller_;
    // apply() tests the same two flags before it fills pending_, so this return cannot leave it
    // waiting for an answer.
    if (!c.started_ || c.stopped_)
        return;
    log()->info("Reloading deck connection after settings change...");
    if (c._deck_in_use()) {
        log()->info("Disconnecting current deck...");
        // The keys are unbound while the deck is still there, as reselect() lets go of it.
        c._unbind_physical_keys();
    }
    c.view.show_deck_status(false, QStringLiteral("Switching deck..."));
    log()->info("Connecting to newly selected deck...");
    // The deck in use goes now; the answer for the selected one is told as Reselected.
    c.deck_supervisor_->reselect();
}

} // namespace keyvane
