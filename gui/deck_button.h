// One key of the on-screen deck: a square push button that shows a key image or a text and tells single, double,
// right clicks and long presses apart by itself. Its side is set by its DeckWidget, which scales the keys with the
// window; an image of another size than the key's image area is shown scaled to it. Owned by its DeckWidget; GUI
// thread only.
#pragma once

#include "core/controller/controller_view.h"

#include <QPixmap>
#include <QPushButton>

class QTimer;

namespace keyvane {

class DeckButton : public QPushButton {
    Q_OBJECT

public:
    // The settings table's double-click window and long-press time (timing.double_click_ms, timing.long_press_ms),
    // in ms: a key's until set_timing gives others.
    static int default_double_click_ms();
    static int default_long_press_ms();
    static constexpr int BUTTON_SIZE = 80; // px, the side of a key at the reference layout
    static constexpr int FRAME_WIDTH = 4;  // px, the key's frame on every side of its image

    explicit DeckButton(int key_index, QWidget* parent = nullptr);

    int key_index() const { return key_index_; }

    // The key's side in px; its image area is side - 2 * FRAME_WIDTH. The shown image is rescaled.
    void set_key_side(int side);
    int key_side() const { return side_; }
    int image_size() const { return side_ - 2 * FRAME_WIDTH; }

    // Shows the pixmap as the key's icon (scaled to the image area when its size differs) and drops any text; a
    // null pixmap changes nothing.
    void set_image(const QPixmap& pixmap);
    // Drops the icon and shows the text.
    void set_text_display(const QString& text);
    // Drops icon and text.
    void clear_display();
    // Forgets a click still waiting for its double-click window; nothing is reported for it.
    void cancel_pending_click();

    void set_click_mode(KeyClickMode mode) { click_mode_ = mode; }
    KeyClickMode click_mode() const { return click_mode_; }
    // With a long press (the default), holding the key reports long_pressed and its release no click; without one
    // a key held for any time gives one click at its release. The second press of a double click never has one.
    void set_long_press_enabled(bool enabled) { long_press_enabled_ = enabled; }
    bool long_press_enabled() const { return long_press_enabled_; }
    // Used from the next press or first click on; a gesture under way keeps the times it started with.
    void set_timing(int long_press_ms, int double_click_ms);
    int long_press_ms() const { return long_press_ms_; }
    int double_click_ms() const { return double_click_ms_; }

    // A left click as the mouse gives it (the keyboard's Space and Enter use it too): reported per the click mode.
    void activate_click();

    // The pixmap last given to set_image, unscaled (null when the key shows a text or nothing).
    const QPixmap& source_pixmap() const { return source_; }

signals:
    void single_clicked(int key_index);
    void double_clicked(int key_index);
    void right_clicked(int key_index);
    void long_pressed(int key_index);
    // An arrow key pressed while this key has the focus (Qt::Key_Left, _Right, _Up or _Down).
    void focus_move_requested(int key_index, int key);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void _on_clicked();
    void _on_click_timeout();
    void _on_long_press_timeout();
    void _show_source();

    const int key_index_;
    int side_ = BUTTON_SIZE;
    KeyClickMode click_mode_ = KeyClickMode::WaitForDouble;
    bool long_press_enabled_ = true;
    int long_press_ms_ = default_long_press_ms();
    int double_click_ms_ = default_double_click_ms();
    int click_count_ = 0;
    bool long_press_fired_ = false;
    QTimer* click_timer_ = nullptr;
    QTimer* long_press_timer_ = nullptr;
    QPixmap source_;
};

} // namespace keyvane
