// The one-line strip under the menu bar: the active TX and RX antennas and the frequency range, handed in by the
// controller through the main window, and at the right end the button that hides or shows the virtual deck.
// Holds no switching state. Owned by the main window (inside its fixed tool bar); GUI thread only.
#pragma once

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

    explicit InfoBar(QWidget* parent = nullptr);

    // A name counts only together with its id (an id of 0 is present); the range only with both bounds (kHz).
    void update_info(std::optional<int> tx_id = std::nullopt, std::optional<QString> tx_name = std::nullopt,
                     std::optional<int> rx_id = std::nullopt, std::optional<QString> rx_name = std::nullopt,
                     std::optional<double> lower_freq_khz = std::nullopt,
                     std::optional<double> upper_freq_khz = std::nullopt);
    // Sets the arrow and tooltip; the button never changes them on its own.
    void update_toggle_button(bool deck_visible);
    void clear();

    QString text() const;
    QLabel* info_label() const { return info_label_; }
    QPushButton* toggle_button() const { return toggle_button_; }

signals:
    void deck_visibility_toggled();

private:
    void _on_toggle_clicked();

    QLabel* info_label_;
    QPushButton* toggle_button_;
};

} // namespace keyvane
