/*
 * Turns the calls a window would receive into log lines. Server, deck, message, notice and info
 * lines each have a remembered last text, which _log_once() compares with the new one to choose
 * between the given level and DEBUG. The grid size comes from the configuration at first and is
 * replaced by configure_grid().
 */
#include "core/controller/log_view.h"

#include "utils/logging.h"

#include <cmath>

namespace keyvane {

namespace {

std::string text_of(const QString& text) { return logging::printable(text.toStdString()); }

std::string names(const std::vector<std::string>& list) {
    std::string joined;
    for (const auto& name : list)
        joined += (joined.empty() ? "" : " + ") + logging::printable(name);
    return joined.empty() ? std::string("-") : joined;
}

// Rounds to whole kHz, halves away from zero: 14074.5 gives "14075". A missing value gives "-".
std::string khz(const std::optional<double>& value) {
    if (!value)
        return "-";
    return std::to_string(static_cast<long long>(std::llround(*value)));
}

} // namespace

// Keeps a reference to the store, which must outlive the view because configure_grid() reads it
// again.
LogView::LogView(const ConfigManager& config_manager)
    : config_manager_(config_manager), log_(logging::get("headless")) {
    const auto [rows, columns] = config_manager_.get_virtual_deck_size();
    grid_ = {rows, columns};
}

// Matches parts of words in any case, so "fail" also finds "failed". "error" is tested first:
// "Error: cannot open" is an ERROR although "cannot" is in the list. A text with "has errors"
// skips that test and ends as a WARNING through the list.
spdlog::level::level_enum LogView::level_of(const QString& message) {
    if (message.contains(QLatin1String("error"), Qt::CaseInsensitive) &&
        !message.contains(QLatin1String("has errors"), Qt::CaseInsensitive))
        return spdlog::level::err;
    static const char* const FAILURE_WORDS[] = {"fail",        "cannot",  "could not", "not connected", "lost",
                                                "unreachable", "refused", "denied",    "has errors",    "do not fit"};
    for (const char* word : FAILURE_WORDS)
        if (message.contains(QLatin1String(word), Qt::CaseInsensitive))
            return spdlog::level::warn;
    return spdlog::level::info;
}

// Only a direct repeat is lowered: A, A, B, A logs the second A at DEBUG and the last one at its
// own level again. The caller passes a separate `last` for each kind of line, so other kinds in
// between do not make a repeat look new.
void LogView::_log_once(spdlog::level::level_enum level, const std::string& text, std::string& last) {
    log_->log(text == last ? spdlog::level::debug : level, "{}", text);
    last = text;
}

void LogView::show_server_status(bool connected, const QString& message) {
    const std::string text =
        "Server: " + (message.isEmpty() ? std::string(connected ? "connected" : "not connected") : text_of(message));
    // The level follows the flag, not the wording as in show_message().
    _log_once(connected ? spdlog::level::info : spdlog::level::warn, text, last_server_);
}

void LogView::show_deck_status(bool connected, const QString& deck_model) {
    const std::string text =
        connected ? "Stream Deck: " + text_of(deck_model) : std::string("Stream Deck: none in use");
    _log_once(spdlog::level::info, text, last_deck_);
}

void LogView::show_message(const QString& message, int) {
    if (message.isEmpty())
        return;
    _log_once(level_of(message), text_of(message), last_message_);
}

void LogView::show_connection_notice(const QString& text) {
    // The notice stands for the server being out of reach (or still being reached): the offline look of the keys.
    const spdlog::level::level_enum level =
        text.startsWith(QLatin1String("Connecting")) ? spdlog::level::info : spdlog::level::warn;
    _log_once(level, "Notice: " + text_of(text), last_notice_);
}

void LogView::hide_connection_notice() {
    // Hiding when no notice stands logs nothing. Forgetting the text lets the same notice appear
    // at its full level after the next loss.
    if (!last_notice_.empty())
        log_->debug("Notice cleared");
    last_notice_.clear();
}

void LogView::show_info(const InfoSummary& summary) {
    std::string text = "TX: " + names(summary.tx_names) + ", RX: " + names(summary.rx_names) +
                       ", band: " + khz(summary.lower_khz) + " - " + khz(summary.upper_khz) + " kHz";
    // Added before the comparison, so going offline logs a new line even when the antennas and the
    // band are the same.
    if (!summary.live)
        text += " (last known, server not connected)";
    _log_once(spdlog::level::info, text, last_info_);
}

// Without a physical deck the size is read from the store anew, so a changed setting is picked up
// on the next call.
void LogView::configure_grid(std::optional<GridSize> physical_deck_size) {
    if (physical_deck_size) {
        grid_ = *physical_deck_size;
    } else {
        const auto [rows, columns] = config_manager_.get_virtual_deck_size();
        grid_ = {rows, columns};
    }
    log_->debug("Key grid: {} x {}", grid_.rows, grid_.columns);
}

} // namespace keyvane
