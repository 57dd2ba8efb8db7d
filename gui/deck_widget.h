// The on-screen deck: a grid of DeckButtons numbered like the physical deck's keys (row by row, left to right).
// Chooses the grid size, creates and clears the keys, passes images and texts to them by key index, can size
// itself exactly to the grid, and relays the keys' clicks with the key index. Owned by the main window; the
// controller draws into it and takes over its click signals. GUI thread only.
#pragma once

#include <QImage>
#include <QMargins>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QGridLayout;
class QLabel;

namespace keyvane {

class DeckButton;

class DeckWidget : public QWidget {
    Q_OBJECT

public:
    using GridSize = std::pair<int, int>; // (rows, columns)

    static constexpr int BUTTON_SIZE = 80; // px, the fixed size of every key
    static constexpr int DEFAULT_SPACING = 10;
    static constexpr QMargins DEFAULT_MARGINS{20, 20, 20, 20}; // left, top, right, bottom

    explicit DeckWidget(int spacing = DEFAULT_SPACING, QMargins margins = DEFAULT_MARGINS, QWidget* parent = nullptr);

    // Replaces the grid by rows x columns new, empty keys; a size with rows or columns <= 0 is refused.
    void create_grid(int rows, int columns);
    // Removes every key (deleted later) and shows the "No Stream Deck configured" label.
    void clear_grid();

    void set_button_image(int key_index, const QPixmap& pixmap);
    void set_button_image(int key_index, const QImage& image);
    void set_button_text(int key_index, const QString& text);
    void clear_button(int key_index);
    void clear_all_buttons();

    int get_button_count() const { return static_cast<int>(buttons_.size()); }
    GridSize get_grid_size() const { return {rows_, columns_}; }
    // The key with this index, or nullptr.
    DeckButton* button(int key_index) const;

    void set_spacing(int spacing);
    void set_margins(int left, int top, int right, int bottom);
    // On: the widget takes exactly the grid's size (once a grid exists). Off: no size limits.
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

signals:
    void button_single_clicked(int key_index);
    void button_double_clicked(int key_index);
    void button_right_clicked(int key_index);

private:
    bool _valid_index(int key_index) const;
    void _apply_fixed_size();
    void _on_button_single_clicked(int key_index);
    void _on_button_double_clicked(int key_index);
    void _on_button_right_clicked(int key_index);

    int rows_ = 0;
    int columns_ = 0;
    std::vector<DeckButton*> buttons_; // children of this widget, in key-index order
    bool fixed_size_mode_ = false;
    int spacing_value_;
    QMargins margins_value_;
    QGridLayout* grid_layout_;
    QLabel* info_label_;
};

} // namespace keyvane
