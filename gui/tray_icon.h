// The tray icon: where the desktop has a system tray, an icon whose picture and tool tip tell the server link's
// state and the TX and RX antennas, with a menu that shows or hides the main window, locks the deck and quits the
// program.
// TrayModel holds the texts and the state and knows nothing of the desktop, so it can be checked anywhere;
// TrayIcon shows a model. Created by the main window; GUI thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace keyvane {

class TrayModel {
public:
    // `text` says the link state in words ("Connected to 127.0.0.1:12059", "Not connected: connection refused");
    // empty gives "Connected" / "Not connected".
    void set_link_state(bool connected, const QString& text = QString());
    // Empty names are shown as "none".
    void set_antennas(const QString& tx, const QString& rx);
    void set_window_visible(bool visible) { window_visible_ = visible; }

    bool connected() const { return connected_; }
    // "Keyvane - Connected\nTX: Yagi\nRX: Beverage N"
    QString tool_tip() const;
    // The menu entry that shows or hides the window: "Hide Window" while it is shown, else "Show Window".
    QString toggle_window_text() const;

private:
    bool connected_ = false;
    QString link_text_;
    QString tx_;
    QString rx_;
    bool window_visible_ = true;
};

class TrayIcon : public QObject {
    Q_OBJECT

public:
    // Whether the desktop has a system tray now.
    static bool available();
    // The icon of a link state: a filled green disc when connected, a hollow red ring with a bar when not (told
    // apart by shape as well as colour).
    static QIcon link_icon(bool connected);

    // `window` is shown and hidden by the menu and clicks on the icon; it must outlive the tray icon.
    explicit TrayIcon(QWidget* window, QObject* parent = nullptr);
    ~TrayIcon() override;

    void set_link_state(bool connected, const QString& text = QString());
    void set_antennas(const QString& tx, const QString& rx);
    // Shows or hides the window and updates the menu.
    void toggle_window();
    // The check of the menu's "Lock the deck": the lock as the controller has it.
    void set_deck_locked(bool locked);

    const TrayModel& model() const { return model_; }
    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_; }
    QAction* toggle_window_action() const { return toggle_action_; }
    QAction* lock_action() const { return lock_action_; }
    QAction* quit_action() const { return quit_action_; }

signals:
    // The menu's Quit.
    void quit_requested();
    // The menu's "Lock the deck" was chosen: the lock asked for. The entry's check stays as it was until
    // set_deck_locked says what the controller did.
    void deck_lock_requested(bool locked);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _refresh();
    void _show_model();

    QWidget* window_;
    TrayModel model_;
    QSystemTrayIcon* icon_;
    QMenu* menu_;
    QAction* toggle_action_;
    QAction* lock_action_;
    QAction* quit_action_;
    bool deck_locked_ = false;
};

} // namespace keyvane
