/*
 * Shows an image stretched to the widget and reports a left click as a tap. set_image only stores
 * the image and drops the scaled copy; the next paint makes a new one, which is kept until the
 * image or the widget's size changes.
 */
#include "gui/deck_strip.h"

#include "utils/logging.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("deck_strip");
    return logger;
}

} // namespace

DeckStrip::DeckStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("deck_strip"));
    setAccessibleName(QStringLiteral("Station screen"));
    setToolTip(QStringLiteral("The station screen of the deck: a tap wakes a dimmed deck"));
    // Qt no longer erases the background first, so paintEvent has to cover the whole widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DeckStrip::set_image(const QImage& image) {
    image_ = image;
    // A null pixmap has size 0x0, so the size test in paintEvent makes a new one.
    shown_ = QPixmap();
    update();
}

void DeckStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (image_.isNull()) {
        // A screen with nothing on it: dark, as the keys without a picture.
        painter.fillRect(rect(), QColor(0x20, 0x20, 0x20));
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        return;
    }
    if (shown_.size() != size()) {
        shown_ = QPixmap::fromImage(
            image_.size() == size() ? image_ : image_.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    painter.drawPixmap(0, 0, shown_);
}

void DeckStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    down_ = true;
    press_at_ = event->position().toPoint();
    event->accept();
}

void DeckStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !down_)
        return;
    down_ = false;
    if (!rect().contains(event->position().toPoint()))
        return;
    // The widget may have shrunk since the press: a press at x = 799 on a strip now 600 px wide is
    // reported as 599.
    const QPoint at(std::clamp(press_at_.x(), 0, width() - 1), std::clamp(press_at_.y(), 0, height() - 1));
    log()->debug("Strip tapped at ({}, {})", at.x(), at.y());
    emit tapped(at);
}

} // namespace keyvane
