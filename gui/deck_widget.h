// The on-screen deck: a grid of DeckButtons numbered like the physical deck's keys (row by row, left to right).
// Chooses the grid size, creates and clears the keys, passes images, texts, descriptions, click modes and timing
// to them by key index, and relays the keys' gestures with the key index. The grid is centred in the widget and
// its keys grow and shrink with it (MIN_KEY_SIDE to MAX_KEY_SIDE, spacing and margins in proportion to the
// reference layout of BUTTON_SIZE keys); in fixed-size mode the widget takes exactly the reference layout's size.
// The arrow keys move the keyboard focus over the grid. In the Stream Deck + layout the strip and two dials sit
// below the keys and scale with them. Owned by the main window; the controller draws into it and takes over its
// signals. GUI thread only.
#pragma once

#include "core/grid_size.h"
#include "gui/deck_button.h"

#include <QImage>
#include <QMargins>
#include <QPixmap>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QLabel;

namespace keyvane {

class DeckDial;
class DeckStrip;

class DeckWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int BUTTON_SIZE = DeckButton::BUTTON_SIZE; // px, a key's side in the reference layout
    static constexpr int MIN_KEY_SIDE = 48;                     // px, the smallest a key is drawn
    static constexpr int MAX_KEY_SIDE = 160;                    // px, the largest a key is drawn
    static constexpr int DEFAULT_SPACING = 10;                  // px between keys in the reference layout
    static constexpr QMargins DEFAULT_MARGINS{20, 20, 20, 20};  // left, top, right, bottom, reference layout
    static constexpr const char* NO_DECK_TEXT = "No Stream Deck configured";
    static constexpr int DIAL_COUNT = 2;     // the on-screen dials of the Stream Deck + layout
    static constexpr int DIAL_DIAMETER = 56; // px, a dial's knob in the reference layout

    explicit DeckWidget(int spacing = DEFAULT_SPACING, QMargins margins = DEFAULT_MARGINS, QWidget* parent = nullptr);

    // Replaces the grid by rows x columns new, empty keys (click mode WaitForDouble, the widget's timing, no
    // description); a size with rows or columns <= 0 is refused.
    void create_grid(int rows, int columns);
    // Removes every key (deleted later) and shows the caption.
    void clear_grid();

    // A pixmap or image of another size than key_size() is shown scaled to it.
    void set_button_image(int key_index, const QPixmap& pixmap);
    void set_button_image(int key_index, const QImage& image);
    void set_button_text(int key_index, const QString& text);
    void clear_button(int key_index);
    void clear_all_buttons();
    // The key's tool tip and accessible name (what a screen reader says for it).
    void set_button_description(int key_index, const QString& text);
    void set_button_click_mode(int key_index, KeyClickMode mode);
    // Whether holding the key is a long press (every key of a new grid has one) or just a slow click.
    void set_button_long_press(int key_index, bool enabled);
    // Every key, and every key created later, uses these times from its next gesture on; a value <= 0 keeps the
    // time in use.
    void set_timing(int long_press_ms, int double_click_ms);
    int long_press_ms() const { return long_press_ms_; }
    int double_click_ms() const { return double_click_ms_; }

    // What the widget shows while it has no grid ("No Stream Deck configured" unless set otherwise).
    void set_caption(const QString& text);
    QString caption() const;

    int get_button_count() const { return static_cast<int>(buttons_.size()); }
    GridSize get_grid_size() const { return {rows_, columns_}; }
    // The key with this index, or nullptr.
    DeckButton* button(int key_index) const;

    // The side in px of the key images as now displayed (a key's side less its frame): the size to render at.
    int key_size() const { return key_side_ - 2 * DeckButton::FRAME_WIDTH; }
    // A key's side in px as now displayed.
    int key_side() const { return key_side_; }
    // The widget size that shows the grid with keys of `side` px (spacing and margins scaled alike, the strip and
    // dials below when shown); (0, 0) without a grid.
    QSize layout_size(int side) const;

    // The Stream Deck + layout: below the keys the strip (as wide as the keys, at the deck's 8:1) and under it the
    // deck's first two dials. Kept for the grids created later, until set otherwise.
    void set_station_controls(bool shown);
    bool station_controls() const { return strip_ != nullptr; }
    DeckStrip* strip() const { return strip_; }
    // The dial with this index (from 0), or nullptr.
    DeckDial* dial(int index) const;
    // The strip's size as now displayed; empty while there is no strip (or no grid).
    QSize screen_size() const { return screen_size_; }
    // The strip's picture; a null image clears it. Ignored without a strip.
    void set_screen_image(const QImage& image);

    void set_spacing(int spacing);
    void set_margins(int left, int top, int right, int bottom);
    // On: the widget takes exactly the reference layout's size (once a grid exists). Off: the keys follow the
    // widget's size.
    void set_fixed_size_mode(bool fixed);

    // The grid size from the first size given, in this order: physical deck, server layout, configured virtual
    // deck; 3 x 5 when none is given.
    void detect_and_create_grid(std::optional<GridSize> physical_deck_size = std::nullopt,
                                std::optional<GridSize> zorva_layout = std::nullopt,
                                std::optional<GridSize> config_virtual_size = std::nullopt);

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    int spacing_value() const { return spacing_value_; }
    QMargins margins_value() const { return margins_value_; }
    bool fixed_size_mode() const { return fixed_size_mode_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void button_single_clicked(int key_index);
    void button_double_clicked(int key_index);
    void button_right_clicked(int key_index);
    void button_long_pressed(int key_index);
    // The displayed key image size changed (see key_size()); the strip's size changes with it.
    void key_size_changed(int px);
    // The strip appeared, went or changed size while the keys kept theirs.
    void screen_size_changed(QSize size);
    // A grid was created or cleared, or the strip and dials came or went.
    void grid_changed();
    // A dial was turned by `steps` (positive: clockwise), or pressed.
    void dial_turned(int dial, int steps);
    void dial_pressed(int dial);
    // A tap on the strip, in its pixels as displayed.
    void strip_tapped(QPoint position);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool _valid_index(int key_index) const;
    void _apply_fixed_size();
    void _relayout();
    void _move_focus(int key_index, int key);
    // The height the strip and dials add below keys of `side` px (0 without them).
    int _station_height(int side) const;
    void _set_tab_order();
    void _on_button_single_clicked(int key_index);
    void _on_button_double_clicked(int key_index);
    void _on_button_right_clicked(int key_index);
    void _on_button_long_pressed(int key_index);

    int rows_ = 0;
    int columns_ = 0;
    std::vector<DeckButton*> buttons_; // children of this widget, in key-index order
    bool fixed_size_mode_ = false;
    int spacing_value_;
    QMargins margins_value_;
    int key_side_ = BUTTON_SIZE;
    int long_press_ms_ = DeckButton::default_long_press_ms();
    int double_click_ms_ = DeckButton::default_double_click_ms();
    QLabel* info_label_;
    DeckStrip* strip_ = nullptr; // with the dials: children of this widget while the layout has them
    std::vector<DeckDial*> dials_;
    QSize screen_size_;
    bool rebuilding_ = false; // create_grid is replacing the keys
};

} // namespace keyvane
