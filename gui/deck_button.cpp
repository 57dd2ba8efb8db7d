#include "gui/deck_button.h"

#include "core/config_manager.h"
#include "utils/logging.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("deck_widget");
    return logger;
}

// The frame is FRAME_WIDTH wide on every side of the image. The key with the keyboard focus gets a dashed bright
// yellow frame: it stands out in every theme, and by its pattern without colour vision too.
const char* const BUTTON_STYLE = R"(
QPushButton {
    background-color: #1e1e1e;
    border: 4px solid #444;
    border-radius: 8px;
    padding: 0px;
    color: white;
    font-size: 10pt;
    font-weight: bold;
}
QPushButton:hover {
    background-color: #2a2a2a;
    border: 4px solid #666;
}
QPushButton:pressed {
    background-color: #0d47a1;
    border: 4px solid #1976d2;
}
QPushButton:focus {
    border: 4px dashed #ffd600;
}
)";

} // namespace

int DeckButton::default_double_click_ms() {
    return ConfigManager::default_value("timing", "double_click_ms").get<int>();
}

int DeckButton::default_long_press_ms() { return ConfigManager::default_value("timing", "long_press_ms").get<int>(); }

DeckButton::DeckButton(int key_index, QWidget* parent) : QPushButton(parent), key_index_(key_index) {
    setFixedSize(side_, side_);
    setStyleSheet(QLatin1String(BUTTON_STYLE));
    setObjectName(QStringLiteral("deck_button_%1").arg(key_index));
    // Tab and the arrow keys bring the focus (and its frame); a mouse click does not, so no frame stays behind it.
    setFocusPolicy(Qt::TabFocus);
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, &DeckButton::_on_clicked);
    log()->debug("DeckButton {} created", key_index_);
}

void DeckButton::set_key_side(int side) {
    if (side <= 2 * FRAME_WIDTH || side == side_)
        return;
    side_ = side;
    setFixedSize(side_, side_);
    if (!source_.isNull())
        _show_source();
}

void DeckButton::set_image(const QPixmap& pixmap) {
    if (pixmap.isNull()) {
        log()->warn("Invalid pixmap for button {}", key_index_);
        return;
    }
    source_ = pixmap;
    _show_source();
    setText(QString());
}

void DeckButton::_show_source() {
    const QSize area(image_size(), image_size());
    // The icon holds the image as given and, when the key shows another size, a smooth copy at that size: drawing
    // picks the copy, while the given image stays there as it came.
    QIcon icon(source_);
    if (source_.size() != area)
        icon.addPixmap(source_.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    setIcon(icon);
    setIconSize(area);
}

void DeckButton::set_text_display(const QString& text) {
    source_ = QPixmap();
    setIcon(QIcon());
    setText(text);
}

void DeckButton::clear_display() {
    source_ = QPixmap();
    setIcon(QIcon());
    setText(QString());
}

void DeckButton::cancel_pending_click() {
    if (click_timer_)
        click_timer_->stop();
    if (long_press_timer_)
        long_press_timer_->stop();
    click_count_ = 0;
}

void DeckButton::set_timing(int long_press_ms, int double_click_ms) {
    if (long_press_ms > 0)
        long_press_ms_ = long_press_ms;
    if (double_click_ms > 0)
        double_click_ms_ = double_click_ms;
}

void DeckButton::activate_click() { _on_clicked(); }

void DeckButton::_on_clicked() {
    if (long_press_fired_) {
        // The release that ends a long press is no click.
        long_press_fired_ = false;
        return;
    }
    if (click_mode_ == KeyClickMode::Instant) {
        log()->debug("DeckButton {}: Single-click (instant)", key_index_);
        emit single_clicked(key_index_);
        return;
    }
    ++click_count_;
    if (click_count_ == 1) {
        // A fresh window for every first click, so a stale timeout can never report a later click.
        delete click_timer_;
        click_timer_ = new QTimer(this);
        click_timer_->setSingleShot(true);
        click_timer_->setTimerType(Qt::PreciseTimer);
        connect(click_timer_, &QTimer::timeout, this, &DeckButton::_on_click_timeout);
        click_timer_->start(double_click_ms_);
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

void DeckButton::_on_long_press_timeout() {
    if (!isDown())
        return;
    long_press_fired_ = true;
    setDown(false);
    log()->debug("DeckButton {}: Long press (RX-only)", key_index_);
    emit long_pressed(key_index_);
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
    if (event->button() == Qt::LeftButton && isDown()) {
        long_press_fired_ = false;
        // A press while the double-click window is open is the second press of a double click: no long press.
        const bool second_press = click_mode_ == KeyClickMode::WaitForDouble && click_count_ == 1;
        if (!long_press_enabled_ || second_press) {
            delete long_press_timer_;
            long_press_timer_ = nullptr;
            return;
        }
        // A fresh timer for every press, so a stale timeout can never end a later press.
        delete long_press_timer_;
        long_press_timer_ = new QTimer(this);
        long_press_timer_->setSingleShot(true);
        long_press_timer_->setTimerType(Qt::PreciseTimer);
        connect(long_press_timer_, &QTimer::timeout, this, &DeckButton::_on_long_press_timeout);
        long_press_timer_->start(long_press_ms_);
    }
}

void DeckButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && long_press_timer_)
        long_press_timer_->stop();
    QPushButton::mouseReleaseEvent(event);
    // A long press whose release landed outside the key gave no clicked(): the next press starts clean anyway.
}

void DeckButton::contextMenuEvent(QContextMenuEvent* event) {
    // The request that follows a right click: swallowed, so no menu opens here or in a parent.
    event->accept();
}

void DeckButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        if (event->isAutoRepeat())
            return;
        if (event->modifiers() & Qt::ShiftModifier) {
            log()->debug("DeckButton {}: Shift+Enter (RX-only)", key_index_);
            emit right_clicked(key_index_);
        } else {
            activate_click();
        }
        return;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        event->accept();
        emit focus_move_requested(key_index_, event->key());
        return;
    default:
        break;
    }
    // Space: pressed look on the press, clicked() on the release, as for the mouse.
    QPushButton::keyPressEvent(event);
}

void DeckButton::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QPushButton::keyReleaseEvent(event);
}

} // namespace keyvane
