// The one-line strip under the menu bar: the active TX and RX antennas and the frequency range, handed in by the
// controller through the main window, and at the right end the button that hides or shows the virtual deck.
// A line too long for the strip is cut with an ellipsis and the whole line is the tool tip. A summary that is not
// live (the server is not connected) is greyed and marked as the last known state, or as unknown when nothing is
// known. While the deck is locked, a painted padlock and the word "Locked" stand before the button, in the theme's
// text colour. Holds no switching state. Owned by the main window (inside its fixed tool bar); GUI thread only.
#pragma once

#include "core/info_summary.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace keyvane {

class InfoBar : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* EMPTY_TEXT = "TX: N/A  |  RX: N/A  |  N/A";
    static constexpr const char* LAST_KNOWN_MARK = "(last known)";
    static constexpr const char* UNKNOWN_TEXT = "TX: unknown  |  RX: unknown  |  band unknown";

    explicit InfoBar(QWidget* parent = nullptr);

    // A name counts only together with its id (an id of 0 is present); the range only with both bounds (kHz).
    void update_info(std::optional<int> tx_id = std::nullopt, std::optional<QString> tx_name = std::nullopt,
                     std::optional<int> rx_id = std::nullopt, std::optional<QString> rx_name = std::nullopt,
                     std::optional<double> lower_freq_khz = std::nullopt,
                     std::optional<double> upper_freq_khz = std::nullopt);
    // "TX: Yagi + Stack Hi  |  RX: Beverage N  |  14.000 - 14.350 MHz"; see the class comment for a summary that is
    // not live.
    void show_summary(const InfoSummary& summary);
    // Sets the arrow and tooltip; the button never changes them on its own.
    void update_toggle_button(bool deck_visible);
    void clear();
    // Shows or hides the lock mark.
    void set_locked(bool locked);
    bool locked() const { return locked_; }
    QWidget* lock_mark() const { return lock_mark_; }

    // The whole line, also while the label shows it cut.
    QString text() const { return full_text_; }
    // Whether the line is shown as live (false: greyed, last known or unknown).
    bool live() const { return live_; }
    // The width that shows a typical line in full (a name on each side and the band), toggle button included.
    int readable_width() const;
    QLabel* info_label() const { return info_label_; }
    QPushButton* toggle_button() const { return toggle_button_; }

    QSize minimumSizeHint() const override;

signals:
    void deck_visibility_toggled();

private:
    void _on_toggle_clicked();
    void _set_line(const QString& text, bool live);

    QLabel* info_label_;
    QPushButton* toggle_button_;
    QWidget* lock_mark_;
    QString full_text_;
    bool live_ = true;
    bool locked_ = false;
};

} // namespace keyvane
