/*
 * Draws the tray picture, tool tip and menu from a small model, and turns menu choices and icon
 * clicks into window changes or signals. Link, antenna and window changes go into the model first;
 * _show_model then copies it whole to the Qt objects, so they may be reported in any order. Window
 * visibility arrives in two ways: through an event filter on the window and through a direct
 * reading in _refresh. The deck lock stays outside the model: the menu only asks for it, and
 * set_deck_locked reports the outcome.
 */
#include "gui/tray_icon.h"

#include "utils/logging.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("tray_icon");
    return logger;
}

QString or_none(const QString& name) { return name.isEmpty() ? QStringLiteral("none") : name; }

} // namespace

// ---- model -----------------------------------------------------------------------------------------------------

void TrayModel::set_link_state(bool connected, const QString& text) {
    connected_ = connected;
    link_text_ = text;
}

void TrayModel::set_antennas(const QString& tx, const QString& rx) {
    tx_ = tx;
    rx_ = rx;
}

QString TrayModel::tool_tip() const {
    const QString link = !link_text_.isEmpty()
                             ? link_text_
                             : (connected_ ? QStringLiteral("Connected") : QStringLiteral("Not connected"));
    // One arg() call fills all three places in a single pass, so an antenna name containing "%1"
    // is shown as written; chained calls would replace it.
    return QStringLiteral("Keyvane - %1\nTX: %2\nRX: %3").arg(link, or_none(tx_), or_none(rx_));
}

QString TrayModel::toggle_window_text() const {
    return window_visible_ ? QStringLiteral("Hide Window") : QStringLiteral("Show Window");
}

// ---- icon ------------------------------------------------------------------------------------------------------

bool TrayIcon::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon TrayIcon::link_icon(bool connected) {
    constexpr int side = 32;
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(3, 3, side - 6, side - 6);
    if (connected) {
        painter.setPen(QPen(QColor(0x1b, 0x5e, 0x20), 2));
        painter.setBrush(QColor(0x4c, 0xaf, 0x50));
        painter.drawEllipse(disc);
    } else {
        painter.setPen(QPen(QColor(0xd3, 0x2f, 0x2f), 5));
        painter.setBrush(Qt::NoBrush);
        // The inset square runs from 5 to 27. Half of the 5-pixel pen reaches outward to 2.5 and
        // 29.5, so the ring stays inside the 32-pixel pixmap.
        painter.drawEllipse(disc.adjusted(2, 2, -2, -2));
        painter.drawLine(QPointF(9, 23), QPointF(23, 9));
    }
    // The painter is still in scope at the return, so it is ended by hand to release the pixmap
    // before the icon takes it.
    painter.end();
    return QIcon(pixmap);
}

// menu_ must stay declared before the actions, whose initialisers call it. It has no parent, since
// a QMenu accepts only a widget as one, so the destructor deletes it.
TrayIcon::TrayIcon(QWidget* window, QObject* parent)
    : QObject(parent), window_(window), icon_(new QSystemTrayIcon(this)), menu_(new QMenu),
      toggle_action_(menu_->addAction(QString())), lock_action_(menu_->addAction(QStringLiteral("Lock the deck"))),
      quit_action_(nullptr) {
    menu_->setObjectName(QStringLiteral("tray_menu"));
    toggle_action_->setObjectName(QStringLiteral("tray_toggle_window_action"));
    lock_action_->setObjectName(QStringLiteral("tray_lock_action"));
    lock_action_->setCheckable(true);
    // Qt has already flipped the check when triggered arrives. With deck_locked_ false, a click is
    // unchecked again and true is emitted as the request.
    connect(lock_action_, &QAction::triggered, this, [this] {
        // The check shows the lock in force, which the controller's answer sets.
        lock_action_->setChecked(deck_locked_);
        emit deck_lock_requested(!deck_locked_);
    });
    menu_->addSeparator();
    quit_action_ = menu_->addAction(QStringLiteral("Quit"));
    quit_action_->setObjectName(QStringLiteral("tray_quit_action"));
    connect(toggle_action_, &QAction::triggered, this, &TrayIcon::toggle_window);
    connect(quit_action_, &QAction::triggered, this, &TrayIcon::quit_requested);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            toggle_window();
    });
    icon_->setContextMenu(menu_);
    // The menu entry follows the window however it was shown or hidden.
    window_->installEventFilter(this);
    // The toggle entry has no text and the icon no picture until this call, so it comes before
    // show().
    _refresh();
    icon_->show();
    log()->info("Tray icon shown");
}

TrayIcon::~TrayIcon() {
    window_->removeEventFilter(this);
    // The icon is a child of this object and is destroyed later, by the QObject base, so it must
    // let go of the menu before the menu is deleted.
    icon_->setContextMenu(nullptr);
    delete menu_;
}

void TrayIcon::set_link_state(bool connected, const QString& text) {
    model_.set_link_state(connected, text);
    _refresh();
}

void TrayIcon::set_antennas(const QString& tx, const QString& rx) {
    model_.set_antennas(tx, rx);
    _refresh();
}

void TrayIcon::set_deck_locked(bool locked) {
    deck_locked_ = locked;
    lock_action_->setChecked(locked);
}

void TrayIcon::toggle_window() {
    // A minimised window still counts as visible in Qt; without the second test, a click would
    // hide it instead of bringing it back.
    if (window_->isVisible() && !window_->isMinimized()) {
        window_->hide();
    } else {
        window_->showNormal();
        window_->raise();
        window_->activateWindow();
    }
    _refresh();
}

// Only observes: the base class returns false, so the window still receives each event.
bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        model_.set_window_visible(event->type() == QEvent::Show);
        _show_model();
    }
    return QObject::eventFilter(watched, event);
}

void TrayIcon::_refresh() {
    model_.set_window_visible(window_->isVisible());
    _show_model();
}

void TrayIcon::_show_model() {
    toggle_action_->setText(model_.toggle_window_text());
    icon_->setToolTip(model_.tool_tip());
    icon_->setIcon(link_icon(model_.connected()));
}

} // namespace keyvane
