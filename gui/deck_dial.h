// One on-screen dial of the Stream Deck + layout: a knob that the mouse wheel (a step per notch), dragging (a step
// per DRAG_STEP px, up or right being clockwise) and the keyboard (Left/Right, Down/Up, -/+) turn, and that a
// click or Space/Enter presses; its role is written under the knob. The dial only reports: what a turn or a press
// does is the controller's. Owned by its DeckWidget, which sets its size; GUI thread only.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

namespace keyvane {

class DeckDial : public QWidget {
    Q_OBJECT

public:
    static constexpr int WHEEL_NOTCH = 120; // QWheelEvent::angleDelta() of one notch of a mouse wheel
    static constexpr int DRAG_STEP = 12;    // px of dragging per step
    static constexpr int CLICK_SLOP = 4;    // px: a press that moves less before its release is a click
    static constexpr int STEP_DEGREES = 15; // how far the knob's mark moves per step
    static constexpr int CAPTION_GAP = 2;   // px between the knob and its role

    // `index` counts from 0 (the deck's first dial); `role` is the caption and the accessible name's end,
    // `description` the rest of the tool tip.
    DeckDial(int index, const QString& role, const QString& description, QWidget* parent = nullptr);

    int index() const { return index_; }
    QString role() const { return role_; }
    // Resizes the widget to a knob of `diameter` px with the caption under it.
    void set_knob_diameter(int diameter);
    int knob_diameter() const { return diameter_; }
    // The widget's height for a knob of `diameter` px.
    int height_for(int diameter) const;
    // The knob's drawn position, in steps from where it started (clockwise positive).
    int position() const { return position_; }

    QSize sizeHint() const override;

signals:
    // Turned by `steps` (positive: clockwise); never 0.
    void turned(int index, int steps);
    // Pressed and released (a click, Space or Enter).
    void pressed(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void _turn(int steps);
    QRectF _knob_rect() const;

    const int index_;
    const QString role_;
    int diameter_ = 0;
    int position_ = 0;
    int wheel_rest_ = 0; // angle delta not yet a whole notch (high-resolution wheels, touchpads)
    // The mouse drag under way: where the press was, the steps it has turned, and whether it moved beyond a click.
    bool down_ = false;
    QPoint press_at_;
    int drag_steps_ = 0;
    bool dragging_ = false;
};

} // namespace keyvane
