// One key of the on-screen deck: a fixed 80x80 push button that shows a key image or a text and tells single,
// double and right clicks apart by itself. Owned by its DeckWidget; GUI thread only.
#pragma once

#include <QPushButton>

class QTimer;

namespace keyvane {

class DeckButton : public QPushButton {
    Q_OBJECT

public:
    static constexpr int DOUBLE_CLICK_DELAY = 300; // ms; fixed, not taken from the configuration
    static constexpr int BUTTON_SIZE = 80;         // px, width and height

    explicit DeckButton(int key_index, QWidget* parent = nullptr);

    int key_index() const { return key_index_; }

    // Shows the pixmap as the key's icon at the key's size and drops any text; a null pixmap changes nothing.
    void set_image(const QPixmap& pixmap);
    // Drops the icon and shows the text.
    void set_text_display(const QString& text);
    // Drops icon and text.
    void clear_display();
    // Forgets a click still waiting for its double-click window; nothing is reported for it.
    void cancel_pending_click();

signals:
    void single_clicked(int key_index);
    void double_clicked(int key_index);
    void right_clicked(int key_index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void _on_clicked();
    void _on_click_timeout();

    const int key_index_;
    int click_count_ = 0;
    QTimer* click_timer_ = nullptr;
};

} // namespace keyvane
