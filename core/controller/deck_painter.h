// Draws the switch for the operator: every key image of the deck in use and of the on-screen deck, the info bar's
// summary, in the configured theme (or the fallback look where it fails) and in the live or the offline look.
// Owned by the controller and used on the GUI thread only; what it draws comes from a Scene the controller hands
// it with each call (the model, the deck in use, whether the switch answers), so it keeps no link or deck state.
#pragma once

#include "core/config_manager.h"
#include "core/controller/controller_view.h"
#include "core/info_summary.h"
#include "core/state_types.h"

#include <QSize>

#include <memory>
#include <string>

namespace keyvane {

class DeckManager;
class ImageRenderer;
class StateManager;
class ThemeManager;

class DeckPainter {
public:
    static constexpr int DEFAULT_KEY_IMAGE_SIZE = 72; // px, the deck renderer's size while no deck is connected

    // What a drawing shows: the switch model (none: blank keys), the deck in use (none: the on-screen deck only),
    // and whether the switch answers (else the offline look).
    struct Scene {
        const StateManager* model = nullptr;
        DeckManager* deck = nullptr;
        bool live = false;
    };
    // Which decks a drawing reaches: both, or only the on-screen one (its keys were resized).
    enum class Decks { Both, OnScreen };

    // Both must outlive the painter. Loads the configured theme.
    DeckPainter(const ConfigManager& config, ControllerView& view);
    DeckPainter(const DeckPainter&) = delete;
    DeckPainter& operator=(const DeckPainter&) = delete;
    ~DeckPainter();

    // Installs the shipped themes where missing and loads the configured one; a theme that does not load falls
    // back to the default, and one with styles that cannot be drawn keeps its good styles. The renderers follow.
    void load_theme();
    // The configured theme loaded and every style of it can be drawn.
    bool theme_ok() const { return theme_ok_; }
    const std::shared_ptr<ThemeManager>& theme_manager() const { return theme_manager_; }

    // The deck renderer draws at the deck's key size (DEFAULT_KEY_IMAGE_SIZE without a deck), the on-screen one at
    // the view's key size. Returns whether the on-screen size changed (then its keys need drawing again).
    void set_deck_key_size(QSize size);
    bool set_onscreen_key_size(int pixels);
    const std::shared_ptr<ImageRenderer>& deck_renderer() const { return deck_renderer_; }
    const std::shared_ptr<ImageRenderer>& onscreen_renderer() const { return onscreen_renderer_; }

    // Every key of the grid and of the deck in use.
    void paint_all(const Scene& scene, Decks decks = Decks::Both);
    // Both decks' picture of one key: its item or blank. Only keys that exist on a deck are drawn there.
    void paint_key(const Scene& scene, int key, Decks decks = Decks::Both);
    // The info bar from the model; returns whether its content differs from what it showed before.
    bool paint_info_bar(const Scene& scene);
    const InfoSummary& info() const { return info_; }

    // After a layout: the items that have no key on a grid of this size are named once in the log and the window
    // ("N item(s) of the switch do not fit the RxC grid: ...").
    void report_items_that_do_not_fit(const StateManager& model, GridSize grid);
    void forget_unfit_report() { unfit_report_.clear(); }

private:
    void _make_renderers(QSize deck_size);

    const ConfigManager& config_;
    ControllerView& view_;
    std::shared_ptr<ThemeManager> theme_manager_;
    bool theme_ok_ = true;
    std::shared_ptr<ImageRenderer> deck_renderer_;
    std::shared_ptr<ImageRenderer> onscreen_renderer_;
    InfoSummary info_;
    std::string unfit_report_; // the last "do not fit" report, said once
};

} // namespace keyvane
