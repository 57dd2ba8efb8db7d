#include "gui/info_bar.h"

#include "utils/logging.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <string>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("info_bar");
    return logger;
}

// Follows the system palette, so the bar suits light and dark desktops.
const char* const INFO_BAR_STYLE = R"(
QLabel#info_label {
    color: palette(window-text);
    font-size: 11pt;
    padding: 6px 8px;
}
QPushButton#deck_toggle_button {
    font-size: 12pt;
    font-weight: bold;
    border: 1px solid palette(mid);
    border-radius: 4px;
    background-color: palette(button);
    color: palette(button-text);
    padding: 2px;
}
QPushButton#deck_toggle_button:hover {
    background-color: palette(light);
}
QPushButton#deck_toggle_button:pressed {
    background-color: palette(dark);
}
)";

QString antenna_part(const char* label, const std::optional<int>& id, const std::optional<QString>& name) {
    if (id && name && !name->isEmpty())
        return QStringLiteral("%1: %2").arg(QLatin1String(label), *name);
    return QStringLiteral("%1: N/A").arg(QLatin1String(label));
}

std::string raw(const std::optional<QString>& v) { return v ? v->toStdString() : std::string("None"); }
std::string raw(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("None"); }

} // namespace

InfoBar::InfoBar(QWidget* parent)
    : QWidget(parent), info_label_(new QLabel(QString::fromUtf8(EMPTY_TEXT), this)),
      toggle_button_(new QPushButton(QStringLiteral("\u25BC"), this)) {
    log()->debug("Initializing InfoBar...");
    setObjectName(QStringLiteral("info_bar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    info_label_->setObjectName(QStringLiteral("info_label"));
    // The antenna names come from the server: shown as the text they are, never as rich text (whose <img> would
    // read any local file, /dev/zero included, on the GUI thread).
    info_label_->setTextFormat(Qt::PlainText);
    info_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(info_label_);
    layout->addStretch();

    toggle_button_->setObjectName(QStringLiteral("deck_toggle_button"));
    toggle_button_->setToolTip(QStringLiteral("Toggle Stream Deck visibility (Ctrl+D)"));
    toggle_button_->setFixedSize(30, 30);
    layout->addWidget(toggle_button_);
    connect(toggle_button_, &QPushButton::clicked, this, &InfoBar::_on_toggle_clicked);

    setStyleSheet(QString::fromLatin1(INFO_BAR_STYLE));
    log()->debug("InfoBar initialized with toggle button");
}

void InfoBar::update_info(std::optional<int> tx_id, std::optional<QString> tx_name, std::optional<int> rx_id,
                          std::optional<QString> rx_name, std::optional<double> lower_freq_khz,
                          std::optional<double> upper_freq_khz) {
    QString freq = QStringLiteral("N/A");
    if (lower_freq_khz && upper_freq_khz)
        freq = QStringLiteral("%1 - %2").arg(QString::number(*lower_freq_khz / 1000.0, 'f', 3),
                                             QString::number(*upper_freq_khz / 1000.0, 'f', 3));
    info_label_->setText(antenna_part("TX", tx_id, tx_name) + QStringLiteral("  |  ") +
                         antenna_part("RX", rx_id, rx_name) + QStringLiteral("  |  ") + freq);
    log()->debug("InfoBar updated: TX={}, RX={}, Freq={}-{} kHz", raw(tx_name), raw(rx_name), raw(lower_freq_khz),
                 raw(upper_freq_khz));
}

void InfoBar::update_toggle_button(bool deck_visible) {
    if (deck_visible) {
        toggle_button_->setText(QStringLiteral("\u25BC"));
        toggle_button_->setToolTip(QStringLiteral("Hide Stream Deck (Ctrl+D)"));
    } else {
        toggle_button_->setText(QStringLiteral("\u25B2"));
        toggle_button_->setToolTip(QStringLiteral("Show Stream Deck (Ctrl+D)"));
    }
    log()->debug("Toggle button updated: deck_visible={}", deck_visible);
}

void InfoBar::clear() {
    info_label_->setText(QString::fromUtf8(EMPTY_TEXT));
    log()->debug("InfoBar cleared");
}

QString InfoBar::text() const { return info_label_->text(); }

void InfoBar::_on_toggle_clicked() {
    log()->debug("Deck visibility toggle button clicked");
    emit deck_visibility_toggled();
}

} // namespace keyvane
