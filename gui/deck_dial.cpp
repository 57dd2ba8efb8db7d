/*
 * Turns wheel, drag and keyboard input into whole steps and presses, and paints the knob that
 * shows them. The wheel, drag and arrow-key handlers all end in _turn, which moves the mark and
 * emits turned. The mouse and the Space/Enter handlers share down_: it darkens the knob and arms
 * the press that the release reports, and losing the focus disarms it. The painted caption starts
 * at the offset that height_for reckons with, so the two have to change together.
 */
#include "gui/deck_dial.h"

#include "utils/logging.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("deck_dial");
    return logger;
}

} // namespace

DeckDial::DeckDial(int index, const QString& role, const QString& description, QWidget* parent)
    : QWidget(parent), index_(index), role_(role) {
    setObjectName(QStringLiteral("deck_dial_%1").arg(index));
    // The key handlers need the focus; this policy gives it by Tab and by a click.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Dial %1: %2").arg(index + 1).arg(role));
    setAccessibleDescription(description);
    setToolTip(QStringLiteral("%1: %2").arg(role, description));
    setCursor(Qt::PointingHandCursor);
    set_knob_diameter(56);
}

// A pixel above and below: the knob's rim is drawn whole.
int DeckDial::height_for(int diameter) const { return 1 + diameter + CAPTION_GAP + fontMetrics().height() + 1; }

// The widget is as wide as the wider of knob and caption, and _knob_rect centres the knob in it.
// With a knob of 56 px and a role 70 px wide, the width is max(60, 74) = 74 and the knob starts at
// x = 9. Diameters under 16 are raised to 16.
void DeckDial::set_knob_diameter(int diameter) {
    diameter_ = std::max(16, diameter);
    const int caption = fontMetrics().horizontalAdvance(role_) + 4;
    resize(std::max(diameter_ + 4, caption), height_for(diameter_));
    update();
}

QSize DeckDial::sizeHint() const { return size(); }

QRectF DeckDial::_knob_rect() const { return QRectF((width() - diameter_) / 2.0, 1, diameter_, diameter_); }

// The wheel and drag handlers call this with 0 while a movement has not made up a step, so the
// early return keeps empty turns from being reported.
void DeckDial::_turn(int steps) {
    if (steps == 0)
        return;
    position_ += steps;
    update();
    log()->debug("Dial {} turned {} step(s)", index_, steps);
    emit turned(index_, steps);
}

void DeckDial::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    // The 2 px pen is centred on the outline, so the ellipse is drawn inside the knob's square to
    // keep its rim from being cut.
    const QRectF knob = _knob_rect().adjusted(1.5, 1.5, -1.5, -1.5);
    const QColor face = colours.color(QPalette::Button);
    painter.setPen(QPen(colours.color(QPalette::Mid), 2));
    painter.setBrush(down_ ? face.darker(130) : face);
    painter.drawEllipse(knob);
    // Ridges around the rim, so that the knob reads as one that turns.
    const QPointF centre = knob.center();
    const double radius = knob.width() / 2.0;
    painter.setPen(QPen(colours.color(QPalette::Mid), 1));
    for (int ridge = 0; ridge < 24; ++ridge) {
        // 24 ridges lie 15 degrees apart, the same as STEP_DEGREES, so the mark points at a ridge
        // after each step.
        const double angle = ridge * 2 * std::numbers::pi / 24;
        painter.drawLine(centre + QPointF(std::sin(angle), -std::cos(angle)) * radius * 0.86,
                         centre + QPointF(std::sin(angle), -std::cos(angle)) * radius * 0.97);
    }
    // The mark: where the knob points, moving a step at a time.
    const double angle = std::fmod(position_ * STEP_DEGREES, 360.0) * std::numbers::pi / 180.0;
    // Angle 0 points up and y grows downwards, hence the minus. Position 25 gives 375 degrees,
    // reduced to 15; position -1 gives -15, left of the top.
    const QPointF direction(std::sin(angle), -std::cos(angle));
    painter.setPen(QPen(colours.color(QPalette::ButtonText), std::max(2.0, radius / 8), Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(centre + direction * radius * 0.25, centre + direction * radius * 0.72);
    if (hasFocus()) {
        painter.setPen(QPen(colours.color(QPalette::Highlight), 2, Qt::DashLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(knob.adjusted(-1, -1, 1, 1));
    }
    painter.setPen(colours.color(QPalette::WindowText));
    const QRect caption(0, diameter_ + 1 + CAPTION_GAP, width(), fontMetrics().height());
    painter.drawText(caption, Qt::AlignHCenter | Qt::AlignTop,
                     fontMetrics().elidedText(role_, Qt::ElideRight, width()));
}

void DeckDial::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    int amount = delta.y() != 0 ? delta.y() : delta.x();
    // As a slider takes it: a wheel whose deltas come inverted (natural scrolling) still turns the way it moves.
    if (event->inverted())
        amount = -amount;
    // The remainder is carried to the next event. Deltas of 50, 50 and 50 add up to 150: one step,
    // with 30 left over. Division truncates towards zero, so -150 gives -1 and leaves -30.
    wheel_rest_ += amount;
    const int steps = wheel_rest_ / WHEEL_NOTCH;
    wheel_rest_ -= steps * WHEEL_NOTCH;
    _turn(steps);
    // Accepted even when no step came of it, or a scrolling parent would move with the fine
    // deltas.
    event->accept();
}

void DeckDial::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    down_ = true;
    dragging_ = false;
    drag_steps_ = 0;
    press_at_ = event->position().toPoint();
    update();
    event->accept();
}

void DeckDial::mouseMoveEvent(QMouseEvent* event) {
    if (!down_)
        return;
    const QPoint moved = event->position().toPoint() - press_at_;
    // A move of (2, 2) has length 4 and is still a click; (3, 2) has 5 and starts a drag. It stays
    // a drag even if the pointer comes back to where it started.
    if (!dragging_ && moved.manhattanLength() > CLICK_SLOP)
        dragging_ = true;
    if (!dragging_)
        return;
    // Up and right turn clockwise.
    const int steps = (moved.x() - moved.y()) / DRAG_STEP;
    // Steps are counted from the press point and only the difference is reported, so nothing is
    // lost to rounding between moves. At (20, -10) the total is 30 / 12 = 2; back at (5, -4) it is
    // 0, which turns the dial by -2.
    _turn(steps - drag_steps_);
    drag_steps_ = steps;
}

void DeckDial::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !down_)
        return;
    down_ = false;
    update();
    // A press that did not turn the dial is a press of it, when it is let go over the dial.
    if (!dragging_ && rect().contains(event->position().toPoint())) {
        log()->debug("Dial {} pressed", index_);
        emit pressed(index_);
    }
    dragging_ = false;
}

void DeckDial::keyPressEvent(QKeyEvent* event) {
    // Arrow and +/- keys act on auto-repeat too, so holding one keeps turning the dial.
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Plus:
        _turn(1);
        return;
    case Qt::Key_Left:
    case Qt::Key_Down:
    case Qt::Key_Minus:
        _turn(-1);
        return;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Held down, the key presses the dial once.
        if (!event->isAutoRepeat()) {
            down_ = true;
            update();
        }
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void DeckDial::keyReleaseEvent(QKeyEvent* event) {
    const int key = event->key();
    // Auto-repeat also sends releases, which must not end the press; only the real one reports it.
    // down_ is false here when the focus was lost in between.
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat()) {
        if (down_) {
            down_ = false;
            update();
            log()->debug("Dial {} pressed", index_);
            emit pressed(index_);
        }
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void DeckDial::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void DeckDial::focusOutEvent(QFocusEvent* event) {
    // A press under way when the focus goes is no press.
    down_ = false;
    // With both flags cleared, a later release reports no press and later moves turn nothing.
    dragging_ = false;
    QWidget::focusOutEvent(event);
    update();
}

} // namespace keyvane
