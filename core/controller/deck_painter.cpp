/*
 * Draws the look of the keys and the station summary from the model in a Scene onto the physical
 * deck and the on-screen view. One theme is shared by two renderers, one per key size, and the
 * setters create a missing partner, so both exist or neither does. Loading a theme replaces
 * existing renderers but repaints nothing; the pictures change at the next paint call. Painting
 * takes a snapshot per key, draws it once or twice depending on the sizes, and hands the results
 * to the deck and the view. The last info summary and the last report of unplaced items are kept
 * to detect changes.
 */
#include "core/controller/deck_painter.h"

#include "core/controller/key_look.h"
#include "core/deck_manager.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "utils/gui_thread.h"
#include "utils/image_renderer.h"
#include "utils/logging.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace keyvane {

namespace {

// The logger is fetched on the first call and then reused, so nothing is looked up during static
// initialisation.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("application_controller");
    return logger;
}

std::string size_text(int rows, int columns) { return std::to_string(rows) + "x" + std::to_string(columns); }

std::string or_none(const std::optional<int>& value) { return value ? std::to_string(*value) : "None"; }

std::string names_text(const std::vector<std::string>& names) {
    if (names.empty())
        return "None";
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : " + ") + name;
    return text;
}

// A theme's "window" entry: {"background": "#rrggbb", "text": "#rrggbb"}; the text is light or dark by the
// background when left out. Nothing (the desktop's colours) without an entry or with a background that is no colour.
std::optional<WindowColors> window_colors(const ThemeManager& theme) {
    const auto& data = theme.theme_data();
    if (!data || !data->is_object())
        return std::nullopt;
    auto entry = data->find("window");
    if (entry == data->end() || !entry->is_object())
        return std::nullopt;
    // A key that is absent gives an empty optional, which the caller treats differently: without a
    // background there are no window colours, without a text colour one is chosen.
    const auto member = [&](const char* key) {
        auto it = entry->find(key);
        return it == entry->end() ? std::optional<QColor>() : ImageRenderer::parse_color(*it);
    };
    const auto background = member("background");
    if (!background)
        return std::nullopt;
    const auto text = member("text");
    // A black background has luma 0, below 128, and gets the near-white 235 text; a white one gets
    // the near-black 20.
    const QColor readable = ImageRenderer::luma(*background) < 128 ? QColor(235, 235, 235) : QColor(20, 20, 20);
    return WindowColors{*background, text ? *text : readable};
}

} // namespace

// Only the theme is loaded here. No renderer exists yet, so load_theme builds none; the first size
// setting or key paint does.
DeckPainter::DeckPainter(const ConfigManager& config, ControllerView& view) : config_(config), view_(view) {
    load_theme();
}

DeckPainter::~DeckPainter() = default;

// Bundled themes are copied before the check for default.json, so a default that arrives with them
// is not created a second time. Both steps come before loading, because the configured name or the
// fallback may refer to a file they just put there.
void DeckPainter::load_theme() {
    const auto dir = config_.config_dir / "themes";
    const std::string name = config_.get_string("app", "theme_name");
    auto theme = std::make_shared<ThemeManager>(dir, name);
    const int copied = theme->copy_bundled_themes_if_missing();
    if (copied > 0)
        log()->info("✓ Installed {} bundled theme(s)", copied);
    // With the error code, exists() does not throw; a failed check returns false and leads to
    // creating the default.
    std::error_code ec;
    if (!std::filesystem::exists(dir / "default.json", ec)) {
        log()->info("Creating default theme...");
        theme->create_default_theme();
    }
    theme_ok_ = theme->load_theme();
    if (theme_ok_) {
        const auto unusable = unusable_theme_styles(theme);
        if (!unusable.empty()) {
            std::string list;
            for (const auto& entry : unusable)
                list += (list.empty() ? "" : ", ") + entry;
            log()->warn("Theme '{}' has styles that cannot be drawn ({}); those keys use the fallback look",
                        logging::printable(name), list);
            // The theme stays in use although the flag is cleared: only some of its styles cannot
            // be drawn. A failed load, below, replaces the theme instead, and the flag stays false
            // even when the default then loads.
            theme_ok_ = false;
        }
    } else {
        log()->error("Failed to load theme '{}', falling back to default", logging::printable(name));
        theme = std::make_shared<ThemeManager>(dir, ThemeManager::DEFAULT_THEME_NAME);
        if (!theme->load_theme())
            log()->error("✗ Failed to load theme, renderer will use fallback");
    }
    // The local pointer is empty after the move, so everything below must go through the member.
    theme_manager_ = std::move(theme);
    view_.apply_window_colors(window_colors(*theme_manager_));
    // Existing renderers hold the previous theme through their own shared pointer and would go on
    // drawing with it, so they are rebuilt. The deck's key size is carried over from the old
    // renderer, while the on-screen size is asked of the view again.
    if (deck_renderer_ || onscreen_renderer_)
        _make_renderers(deck_renderer_ ? deck_renderer_->image_size()
                                       : QSize(DEFAULT_KEY_IMAGE_SIZE, DEFAULT_KEY_IMAGE_SIZE));
}

void DeckPainter::_make_renderers(QSize deck_size) {
    deck_renderer_ = std::make_shared<ImageRenderer>(deck_size, theme_manager_);
    const int px = view_.key_pixel_size() > 0 ? view_.key_pixel_size() : DEFAULT_KEY_IMAGE_SIZE;
    onscreen_renderer_ = std::make_shared<ImageRenderer>(QSize(px, px), theme_manager_);
}

void DeckPainter::set_deck_key_size(QSize size) {
    deck_renderer_ = std::make_shared<ImageRenderer>(size, theme_manager_);
    if (!onscreen_renderer_)
        set_onscreen_key_size(view_.key_pixel_size());
}

// Returns whether a new renderer was made, so false means that pictures already drawn still have
// the right size. Zero or a negative size selects the default.
bool DeckPainter::set_onscreen_key_size(int pixels) {
    const int px = pixels > 0 ? pixels : DEFAULT_KEY_IMAGE_SIZE;
    if (onscreen_renderer_ && onscreen_renderer_->width() == px)
        return false;
    onscreen_renderer_ = std::make_shared<ImageRenderer>(QSize(px, px), theme_manager_);
    if (!deck_renderer_)
        deck_renderer_ =
            std::make_shared<ImageRenderer>(QSize(DEFAULT_KEY_IMAGE_SIZE, DEFAULT_KEY_IMAGE_SIZE), theme_manager_);
    return true;
}

void DeckPainter::paint_all(const Scene& scene, Decks decks) {
    log()->info("Updating all displays...");
    const GridSize grid = view_.grid_size();
    // The larger surface sets the count: a 3x5 grid with a 32-key deck runs over keys 0 to 31, and
    // paint_key skips the screen from key 15 on.
    int keys = grid.rows * grid.columns;
    if (scene.deck && decks == Decks::Both)
        keys = std::max(keys, scene.deck->key_count);
    for (int key = 0; key < keys; ++key)
        paint_key(scene, key, decks);
    log()->info("✓ All displays updated");
}

void DeckPainter::paint_key(const Scene& scene, int key, Decks decks) {
    assert_gui_thread();
    const bool on_deck = decks == Decks::Both && scene.deck && key < scene.deck->key_count;
    const GridSize grid = view_.grid_size();
    const bool on_screen = key < grid.rows * grid.columns;
    if (!on_deck && !on_screen)
        return;
    // Making the on-screen renderer also makes a missing deck renderer, so both pointers can be
    // dereferenced below.
    if (!deck_renderer_ || !onscreen_renderer_)
        set_onscreen_key_size(view_.key_pixel_size());
    const bool live = scene.live;
    QImage deck_image;
    QImage onscreen;
    QString description;
    KeyClickMode mode = KeyClickMode::WaitForDouble;
    const KeySnapshot shown = scene.model ? scene.model->key_snapshot(key) : KeySnapshot{};
    // The on-screen key takes the deck's picture when both are drawn at one size.
    const bool same_size = on_deck && deck_renderer_->image_size() == onscreen_renderer_->image_size();
    if (shown.antenna) {
        const auto& [config, state] = *shown.antenna;
        if (on_deck)
            deck_image = antenna_image(*deck_renderer_, config, state, live);
        // Reusing deck_image is sound because same_size implies on_deck, so it was drawn just
        // above.
        if (on_screen)
            onscreen = same_size ? deck_image : antenna_image(*onscreen_renderer_, config, state, live);
        description = antenna_description(config, state, live);
        mode = antenna_click_mode(config);
    } else if (shown.function) {
        const auto& [config, state] = *shown.function;
        if (on_deck)
            deck_image = function_image(*deck_renderer_, config, state, live);
        if (on_screen)
            onscreen = same_size ? deck_image : function_image(*onscreen_renderer_, config, state, live);
        description = function_description(config, state, live);
        mode = function_click_mode(config);
    }
    // A key without an item leaves the image null, and the deck is given nullopt for it. The view
    // likewise gets an empty picture, an empty description and the default click mode, so nothing
    // of an earlier item remains.
    if (on_deck)
        scene.deck->set_key_image(key, deck_image.isNull() ? std::nullopt : std::optional<QImage>(deck_image));
    if (on_screen) {
        view_.set_key_image(key, onscreen);
        view_.set_key_description(key, description);
        view_.set_key_click_mode(key, mode);
        view_.set_key_long_press(key, shown.antenna.has_value()); // only an antenna has one: its RX-only selection
    }
}

// The view is given the summary every time; the result only tells the caller whether it differs
// from the previous one.
bool DeckPainter::paint_info_bar(const Scene& scene) {
    InfoSummary summary;
    if (scene.model) {
        const auto configs = scene.model->get_all_antennas();
        const auto states = scene.model->get_all_antenna_states();
        // The two lists are paired by index, and the loop ends with the shorter one.
        for (std::size_t i = 0; i < configs.size() && i < states.size(); ++i) {
            if (states[i].is_tx_active())
                summary.tx_names.push_back(configs[i].short_name);
            if (states[i].is_rx_active())
                summary.rx_names.push_back(configs[i].short_name);
        }
        const auto [lower, upper] = scene.model->get_frequency_range();
        if (lower)
            summary.lower_khz = *lower;
        if (upper)
            summary.upper_khz = *upper;
    }
    summary.live = scene.live;
    // Truncates for the log line only: 14074.9 is logged as 14074, while the comparison below uses
    // the full values.
    const auto khz = [](const std::optional<double>& f) {
        return f ? std::optional<int>(static_cast<int>(*f)) : std::nullopt;
    };
    log()->debug("InfoBar updated: TX={}, RX={}, Freq={}-{} kHz", logging::printable(names_text(summary.tx_names)),
                 logging::printable(names_text(summary.rx_names)), or_none(khz(summary.lower_khz)),
                 or_none(khz(summary.upper_khz)));
    // Must be compared before the move, which overwrites the old summary and empties the new one.
    const bool same = summary.tx_names == info_.tx_names && summary.rx_names == info_.rx_names &&
                      summary.lower_khz == info_.lower_khz && summary.upper_khz == info_.upper_khz &&
                      summary.live == info_.live;
    info_ = std::move(summary);
    view_.show_info(info_);
    return !same;
}

void DeckPainter::report_items_that_do_not_fit(const StateManager& model, GridSize grid) {
    std::vector<std::string> outside;
    for (const auto& antenna : model.get_all_antennas())
        if (!antenna.deck_key)
            outside.push_back(antenna.short_name);
    for (const auto& function : model.get_all_functions())
        if (!function.deck_key)
            outside.push_back(function.short_name);
    if (outside.empty()) {
        view_.show_unplaced_items({}, grid);
        // Forgetting the report lets the same items be reported again if they stop fitting later.
        unfit_report_.clear();
        return;
    }
    std::string list;
    // With ten items outside, the log names eight followed by an ellipsis, while the view receives
    // all ten.
    for (std::size_t i = 0; i < outside.size() && i < 8; ++i)
        list += (i ? ", " : "") + logging::printable(outside[i]);
    if (outside.size() > 8)
        list += ", ...";
    const std::string report = std::to_string(outside.size()) + " item(s) of the switch do not fit the " +
                               size_text(grid.rows, grid.columns) + " grid: " + list;
    if (report == unfit_report_)
        return; // said already for this layout and grid
    unfit_report_ = report;
    log()->warn("{}", report);
    QStringList names;
    for (const auto& name : outside)
        names << QString::fromStdString(logging::printable(name));
    view_.show_unplaced_items(names, grid);
}

} // namespace keyvane
