#include "gui/deck_button.h"

#include "utils/logging.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QTimer>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("deck_widget");
    return logger;
}

const char* const BUTTON_STYLE = R"(
QPushButton {
    background-color: #1e1e1e;
    border: 2px solid #444;
    border-radius: 8px;
    color: white;
    font-size: 10pt;
    font-weight: bold;
}
QPushButton:hover {
    background-color: #2a2a2a;
    border: 2px solid #666;
}
QPushButton:pressed {
    background-color: #0d47a1;
    border: 2px solid #1976d2;
}
)";

} // namespace

DeckButton::DeckButton(int key_index, QWidget* parent) : QPushButton(parent), key_index_(key_index) {
    setFixedSize(BUTTON_SIZE, BUTTON_SIZE);
    setStyleSheet(BUTTON_STYLE);
    setObjectName(QStringLiteral("deck_button_%1").arg(key_index));
    connect(this, &QPushButton::clicked, this, &DeckButton::_on_clicked);
    log()->debug("DeckButton {} created", key_index_);
}

void DeckButton::set_image(const QPixmap& pixmap) {
    if (pixmap.isNull()) {
        log()->warn("Invalid pixmap for button {}", key_index_);
        return;
    }
    setIcon(QIcon(pixmap));
    setIconSize(QSize(BUTTON_SIZE, BUTTON_SIZE));
    setText(QString());
}

void DeckButton::set_text_display(const QString& text) {
    setIcon(QIcon());
    setText(text);
}

void DeckButton::clear_display() {
    setIcon(QIcon());
    setText(QString());
}

void DeckButton::cancel_pending_click() {
    if (click_timer_)
        click_timer_->stop();
    click_count_ = 0;
}

void DeckButton::_on_clicked() {
    ++click_count_;
    if (click_count_ == 1) {
        // A fresh window for every first click, so a stale timeout can never report a later click.
        delete click_timer_;
        click_timer_ = new QTimer(this);
        click_timer_->setSingleShot(true);
        click_timer_->setTimerType(Qt::PreciseTimer);
        connect(click_timer_, &QTimer::timeout, this, &DeckButton::_on_click_timeout);
        click_timer_->start(DOUBLE_CLICK_DELAY);
    } else if (click_count_ >= 2) {
        if (click_timer_)
            click_timer_->stop();
        click_count_ = 0;
        log()->debug("DeckButton {}: Double-click", key_index_);
        emit double_clicked(key_index_);
    }
}

void DeckButton::_on_click_timeout() {
    click_count_ = 0;
    log()->debug("DeckButton {}: Single-click", key_index_);
    emit single_clicked(key_index_);
}

void DeckButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // Handled on the press: no pressed look, no clicked(), the click count is left alone.
        log()->debug("DeckButton {}: Right-click (RX-only)", key_index_);
        event->accept();
        emit right_clicked(key_index_);
        return;
    }
    QPushButton::mousePressEvent(event);
}

void DeckButton::contextMenuEvent(QContextMenuEvent* event) {
    // The request that follows a right click: swallowed, so no menu opens here or in a parent.
    event->accept();
}

} // namespace keyvane
