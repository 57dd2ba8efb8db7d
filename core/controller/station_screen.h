// The station screen: a picture of what the info bar shows (TX and RX antennas, the band in MHz) with the link
// state, for the Stream Deck +'s touch strip (800 x 100), the + XL's (1200 x 100), the Neo's info bar (248 x 58)
// and the on-screen strip (any size). Plain drawing, no state but the font and colours it was made with; owned by
// the deck controls and used on the GUI thread only (QPainter and Qt fonts need the QGuiApplication).
#pragma once

#include "core/info_summary.h"

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keyvane {

class StyleSource;

// Everything one picture of the screen shows: two equal pictures draw the same image.
struct StationPicture {
    enum class Link {
        Live,    // the switch answers and its layout and state are known
        Waiting, // connected, the switch has not told its layout and state yet
        Offline, // not connected: `reason` says why
    };
    std::vector<std::string> tx_names;
    std::vector<std::string> rx_names;
    std::optional<double> lower_khz;
    std::optional<double> upper_khz;
    Link link = Link::Offline;
    std::string reason; // "no answer", "connection lost", ...: shown while offline
    // The antenna the first dial has stepped to and not yet selected: shown in place of the RX antenna.
    std::optional<std::string> candidate;
    // A short word in one cell for a moment ("locked", "brightness 40%"): `notice_cell` as in Cell.
    std::string notice;
    int notice_cell = 0;
    bool locked = false;

    bool operator==(const StationPicture&) const = default;
};

// The screen's colours, taken from the theme: its window colours, the TX and RX badges of its antenna styles and
// the selected antenna's green; what the theme does not give is the default theme's.
struct StationColors {
    QColor background{16, 16, 16};
    QColor text{235, 235, 235};
    QColor label{150, 150, 150};
    QColor tx{200, 0, 0};
    QColor rx{0, 106, 163};
    QColor live{42, 193, 0};
    QColor waiting{230, 160, 0};
    QColor offline{200, 60, 60};
    bool operator==(const StationColors&) const = default;
};
StationColors station_colors(const StyleSource* theme, const std::optional<QColor>& window_background,
                             const std::optional<QColor>& window_text);

class StationScreen {
public:
    // The cells of the picture, in the order of the strip's dial segments: the first dial's RX, the second's TX.
    enum Cell { RxCell = 0, TxCell = 1, BandCell = 2, LinkCell = 3 };

    explicit StationScreen(StationColors colors = {});

    // The picture at `size` (nothing for an empty size): one row of four cells on a strip (five times as wide as
    // high or more), two rows of two on a squarer screen. Offline, everything but the link cell is dimmed grey as
    // the keys are, and the link cell gives the reason.
    QImage draw(const StationPicture& picture, QSize size) const;
    const StationColors& colors() const { return colors_; }

    // "14.000" kHz as "14", 14350 as "14.35": MHz with no trailing zeros, at most three decimals.
    static QString mhz(double khz);

private:
    struct Box {
        int x, y, w, h;
    };
    void _draw_cell(QImage& image, const Box& box, const QString& label, const QString& value, const QColor& accent,
                    const QColor& value_color, bool highlighted, bool lock_mark) const;
    QString family_;
    StationColors colors_;
};

// The picture a key of a locked deck shows for a moment when it is pressed: "LOCKED" on the key, at `size`.
QImage locked_key_image(QSize size, const StationColors& colors = {});

} // namespace keyvane
