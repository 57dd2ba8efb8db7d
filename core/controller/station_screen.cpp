/*
 * Paints the station's state as four cells, RX, TX, band and link, into one RGB image, plus a
 * separate picture for a locked key. station_colors() derives the palette from the window and the
 * theme, and StationScreen keeps it with the font family found at construction. draw() then works
 * in layers: the three cells of the switch, the dimming of the whole image when the link is not
 * live, the link cell on top, and last a notice over one cell. This order matters, since
 * _draw_cell() wipes its box before painting and so covers what an earlier layer left there.
 */
#include "core/controller/station_screen.h"

#include "utils/image_renderer.h"
#include "utils/text_safety.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace keyvane {

namespace {

// The family of the font shipped with the program (the same the keys are drawn in); empty without a
// QGuiApplication, when no text can be drawn.
QString builtin_family() {
    // The cast gives null both for a missing application object and for a plain QCoreApplication,
    // so one test covers the two.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return {};
    // The renderer is built just to ask for its font; of that only the family is used, and callers
    // set their own pixel size.
    const ImageRenderer renderer(QSize(ImageRenderer::REFERENCE_KEY_SIZE, ImageRenderer::REFERENCE_KEY_SIZE));
    return renderer.font_large().family();
}

// Sizes are computed as percentages of a cell and can round down to 0, which Qt does not accept as
// a pixel size, hence the lower bound of 1. Subpixel smoothing is off because it would leave
// coloured fringes in the image.
QFont font_of(const QString& family, int px, bool bold) {
    QFont font(family);
    font.setPixelSize(std::max(1, px));
    font.setBold(bold);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    return font;
}

// `text` in the largest size from `largest` down to `smallest` that fits `width`; cut with an ellipsis when even
// the smallest does not.
std::pair<QFont, QString> fitted(const QString& family, const QString& text, int width, int largest, int smallest) {
    // Tries one pixel size after the other, so a range of 46 down to 20 measures at most 27
    // widths. When nothing fits, the font is left at the smallest size for the ellipsis. If
    // `largest` is below `smallest`, as in a very low cell, the loop does not run and the text is
    // cut at `largest`.
    QFont font = font_of(family, largest, true);
    for (int px = largest; px >= smallest; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).horizontalAdvance(text) <= width)
            return {font, text};
    }
    return {font, QFontMetrics(font).elidedText(text, Qt::ElideRight, width)};
}

// Names that are blank once direction controls and outer spaces are gone are skipped, so "A", " ",
// "B" gives "A + B". A dash stands for an empty result, so the cell does not look unfinished.
QString names_text(const std::vector<std::string>& names) {
    QStringList shown;
    for (const auto& name : names)
        if (const QString safe = without_bidi_controls(QString::fromStdString(name)).trimmed(); !safe.isEmpty())
            shown << safe;
    return shown.isEmpty() ? QStringLiteral("-") : shown.join(QStringLiteral(" + "));
}

// The keys' offline look: half way to a dark grey.
void dim(QImage& image) {
    constexpr int GREY = 48;
    // Works on raw bytes and relies on three bytes per pixel, as in Format_RGB888. White goes from
    // 255 to 151 and black from 0 to 24, so contrast is halved. The sum is computed as int and
    // cannot overflow a byte.
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int i = 0; i < image.width() * 3; ++i)
            line[i] = static_cast<uchar>((line[i] + GREY) / 2);
    }
}

// A padlock of `side` pixels with its top-left corner at (x, y).
void draw_padlock(QPainter& painter, int x, int y, int side, const QColor& color) {
    // The body takes the lower 55 percent and the shackle the rest. For a side of 100 the
    // shackle's ellipse is 90 high and centred 51 below the top, while the body starts at 45; the
    // body is painted second and hides the ends of the arc.
    const qreal body_h = side * 0.55;
    const qreal body_y = y + side - body_h;
    QPen pen(color);
    pen.setWidthF(std::max(1.5, side * 0.12));
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal shackle_w = side * 0.56;
    const QRectF shackle(x + (side - shackle_w) / 2, y + pen.widthF() / 2, shackle_w, (side - body_h) * 2);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so this is
    // the upper half of the ellipse.
    painter.drawArc(shackle, 0, 180 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(x + side * 0.1, body_y, side * 0.8, body_h), side * 0.08, side * 0.08);
}

} // namespace

StationColors station_colors(const StyleSource* theme, const std::optional<QColor>& window_background,
                             const std::optional<QColor>& window_text) {
    // Starts from the defaults of StationColors and overwrites what the window and the theme
    // supply; whatever is absent keeps its default.
    StationColors colors;
    if (window_background)
        colors.background = *window_background;
    if (window_text)
        colors.text = *window_text;
    // A label half way between the text and the background: quieter than the values, still readable.
    colors.label =
        QColor((colors.text.red() + colors.background.red()) / 2, (colors.text.green() + colors.background.green()) / 2,
               (colors.text.blue() + colors.background.blue()) / 2);
    if (!theme)
        return colors;
    // The badge background of one antenna style. A missing style, badge or "bg" entry ends in
    // nullopt, and the caller then leaves its colour alone.
    const auto badge_bg = [&](int rx, int tx) -> std::optional<QColor> {
        const auto style = theme->get_style("antenna", rx, tx, std::nullopt);
        if (!style)
            return std::nullopt;
        const auto badge = theme->get_badge(*style);
        if (!badge || !badge->is_object() || !badge->contains("bg"))
            return std::nullopt;
        return ImageRenderer::parse_color(badge->at("bg"));
    };
    // The TX colour comes from the style for rx 1 and tx 2, the RX colour from the mirrored pair,
    // and the live colour further down from the style with both at 2.
    if (const auto tx = badge_bg(1, 2))
        colors.tx = *tx;
    if (const auto rx = badge_bg(2, 1))
        colors.rx = *rx;
    if (const auto style = theme->get_style("antenna", 2, 2, std::nullopt)) {
        const auto background = theme->get_background(*style);
        // A background has either one "color" or a list of "colors", of which the first is taken.
        // When both are present "color" wins, and an empty list changes nothing.
        std::optional<QColor> first;
        if (background.is_object() && background.contains("color"))
            first = ImageRenderer::parse_color(background.at("color"));
        else if (background.is_object() && background.contains("colors") && background.at("colors").is_array() &&
                 !background.at("colors").empty())
            first = ImageRenderer::parse_color(background.at("colors").at(0));
        if (first)
            colors.live = *first;
    }
    return colors;
}

// The family is looked up once, here. A screen constructed before the QGuiApplication exists
// therefore gets an empty family and paints its cells without text.
StationScreen::StationScreen(StationColors colors) : family_(builtin_family()), colors_(colors) {}

QString StationScreen::mhz(double khz) {
    // Three decimals round to whole kHz. Zeros and then the point are cut from the end: 14200
    // gives "14.200" and then "14.2", 10000 gives "10". Once the point is gone the loop stops,
    // which keeps the zeros of the whole number.
    QString text = QString::number(khz / 1000.0, 'f', 3);
    while (text.contains('.') && (text.endsWith('0') || text.endsWith('.')))
        text.chop(1);
    return text;
}

// An empty size gives a null image. Every cell is drawn from scratch on each call, and nothing is
// remembered between pictures.
QImage StationScreen::draw(const StationPicture& picture, QSize size) const {
    if (size.isEmpty())
        return {};
    QImage image(size, QImage::Format_RGB888);
    image.fill(colors_.background);
    const int w = size.width();
    const int h = size.height();
    // Four cells side by side need a strip at least five times as wide as high: 800x100 gets one
    // row, 400x100 gets two rows of two.
    const bool one_row = w >= 5 * h;
    const int columns = one_row ? 4 : 2;
    const int rows = one_row ? 1 : 2;
    // Both edges of a cell come from the same rounded formula, so neighbours meet without a gap or
    // an overlap. A width of 802 in four columns has edges at 0, 200, 401, 601 and 802; the odd
    // pixels go into the widths.
    const auto box = [&](int cell) {
        const int column = cell % columns;
        const int row = cell / columns;
        const int x0 = w * column / columns;
        const int y0 = h * row / rows;
        return Box{x0, y0, w * (column + 1) / columns - x0, h * (row + 1) / rows - y0};
    };
    const bool offline = picture.link != StationPicture::Link::Live;

    // The switch's side: dimmed as a whole when it is only the last known state.
    const QString band = picture.lower_khz && picture.upper_khz
                             ? QStringLiteral("%1-%2").arg(mhz(*picture.lower_khz), mhz(*picture.upper_khz))
                             : QStringLiteral("-");
    // While a candidate is being chosen it takes the place of the current RX names, in a
    // highlighted cell.
    if (picture.candidate)
        _draw_cell(image, box(RxCell), QStringLiteral("RX \u25B8"),
                   without_bidi_controls(QString::fromStdString(*picture.candidate)), colors_.text, colors_.text, true,
                   false);
    else
        _draw_cell(image, box(RxCell), QStringLiteral("RX"), names_text(picture.rx_names), colors_.rx, colors_.text,
                   false, false);
    _draw_cell(image, box(TxCell), QStringLiteral("TX"), names_text(picture.tx_names), colors_.tx, colors_.text, false,
               false);
    // A band needs both limits, otherwise the cell shows a dash; 14000 and 14350 kHz read
    // "14-14.35".
    _draw_cell(image, box(BandCell), QStringLiteral("MHz"), band, colors_.label, colors_.text, false, false);
    // Each _draw_cell() closes its painter on return, so the pixels can be changed directly here.
    // The link cell's area is dimmed too, but is repainted right after.
    if (offline)
        dim(image);

    // The link, never dimmed: offline it says why.
    QString link_label = QStringLiteral("LINK");
    QString link_value;
    QColor link_color;
    // A further Link value needs a case of its own here; without one the cell would have no text
    // and no valid colour.
    switch (picture.link) {
    case StationPicture::Link::Live:
        link_value = QStringLiteral("online");
        link_color = colors_.live;
        break;
    case StationPicture::Link::Waiting:
        link_value = QStringLiteral("waiting");
        link_color = colors_.waiting;
        break;
    case StationPicture::Link::Offline:
        link_label = QStringLiteral("OFFLINE");
        link_value = picture.reason.empty() ? QStringLiteral("offline") : QString::fromStdString(picture.reason);
        link_color = colors_.offline;
        break;
    }
    _draw_cell(image, box(LinkCell), link_label, link_value, link_color, link_color, false, picture.locked);

    // Painted last, so a notice is at full brightness even offline. An index outside 0 to 3 shows
    // nothing. Over the link cell the padlock has to be asked for again, as the notice wipes the
    // one drawn before.
    if (!picture.notice.empty() && picture.notice_cell >= 0 && picture.notice_cell < 4)
        _draw_cell(image, box(picture.notice_cell), QString(), QString::fromStdString(picture.notice), colors_.text,
                   colors_.text, true, picture.locked && picture.notice_cell == LinkCell);
    return image;
}

// Paints one cell completely, background included, so it can be called again for the same box. An
// empty label leaves its room to the value.
void StationScreen::_draw_cell(QImage& image, const Box& box, const QString& label, const QString& value,
                               const QColor& accent, const QColor& value_color, bool highlighted,
                               bool lock_mark) const {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(box.x, box.y, box.w, box.h, colors_.background);
    const int pad = std::max(2, box.h / 12);
    if (highlighted) {
        // A framed cell: what the dial is choosing, or a word of the moment.
        QPen pen(colors_.rx.lighter(130));
        pen.setWidth(std::max(2, box.h / 25));
        painter.setPen(pen);
        painter.setBrush(colors_.rx.darker(180));
        // The inset of half a pad keeps the whole stroke inside the cell: at a height of 100 the
        // pad is 8, the frame sits 4 pixels in and its 4 pixel pen reaches out by 2.
        painter.drawRoundedRect(QRectF(box.x + pad / 2.0, box.y + pad / 2.0, box.w - pad, box.h - pad), pad, pad);
    }
    // A thin divider between the cells.
    painter.setPen(QPen(colors_.label.darker(150), 1));
    // Drawn on the left edge, so the first column has none.
    if (box.x > 0)
        painter.drawLine(box.x, box.y + pad, box.x, box.y + box.h - pad);
    if (family_.isEmpty())
        return;                       // no fonts without a QGuiApplication
    const bool stacked = box.h >= 60; // the strips: the label above the value; the Neo's small cells: beside it
    const int lock_side = stacked ? box.h * 22 / 100 : box.h * 55 / 100;
    // In a 200x100 cell with a padlock the pad is 8 and the lock 22, which leaves 154 for the
    // label. In the stacked layout the value below still uses the full 184, since the lock sits
    // beside the label.
    const int inner_w = box.w - 2 * pad - (lock_mark ? lock_side + pad : 0);
    if (stacked) {
        const int label_px = box.h * 20 / 100;
        int value_top = box.y + pad;
        if (!label.isEmpty()) {
            const QFont label_font = font_of(family_, label_px, true);
            painter.setFont(label_font);
            painter.setPen(accent);
            painter.drawText(QRect(box.x + pad, box.y + pad, inner_w, label_px + 2), Qt::AlignLeft | Qt::AlignVCenter,
                             label);
            value_top += label_px + pad;
        }
        // What remains under the label. At a height of 100 the value starts 36 down and gets 56
        // pixels, but its font is held to 46 and may shrink to 20.
        const int value_h = box.y + box.h - pad - value_top;
        const auto [font, text] =
            fitted(family_, value, box.w - 2 * pad, std::min(value_h, box.h * 46 / 100), std::max(8, box.h * 20 / 100));
        painter.setFont(font);
        painter.setPen(value_color);
        painter.drawText(QRect(box.x + pad, value_top, box.w - 2 * pad, value_h), Qt::AlignLeft | Qt::AlignVCenter,
                         text);
        if (lock_mark)
            draw_padlock(painter, box.x + box.w - pad - lock_side, box.y + pad, lock_side, colors_.text);
        return;
    }
    // The low layout: at a height of 58 the label has 22 pixels and the value between 40 and 20,
    // both centred on the full height.
    int x = box.x + pad;
    if (!label.isEmpty()) {
        const QFont label_font = font_of(family_, box.h * 38 / 100, true);
        painter.setFont(label_font);
        painter.setPen(accent);
        const int label_w = QFontMetrics(label_font).horizontalAdvance(label);
        // One pixel wider than measured, because drawText() clips at its rectangle.
        painter.drawText(QRect(x, box.y, label_w + 1, box.h), Qt::AlignLeft | Qt::AlignVCenter, label);
        x += label_w + pad;
    }
    // The space from the end of the label to the padlock or the right pad. A long label in a
    // narrow cell can make it zero or negative, so its uses below are held to at least 1.
    const int room = box.x + pad + inner_w - x;
    const auto [font, text] =
        fitted(family_, value, std::max(1, room), box.h * 70 / 100, std::max(7, box.h * 36 / 100));
    painter.setFont(font);
    painter.setPen(value_color);
    painter.drawText(QRect(x, box.y, std::max(1, room), box.h), Qt::AlignLeft | Qt::AlignVCenter, text);
    if (lock_mark)
        draw_padlock(painter, box.x + box.w - pad - lock_side, box.y + (box.h - lock_side) / 2, lock_side,
                     colors_.text);
}

// Uses the text colour of the palette on a fixed grey. An empty size gives a null image.
QImage locked_key_image(QSize size, const StationColors& colors) {
    if (size.isEmpty())
        return {};
    QImage image(size, QImage::Format_RGB888);
    image.fill(QColor(40, 40, 40));
    const QString family = builtin_family();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Everything scales with the shorter edge. On a 100x100 key the padlock is 35 pixels wide at x
    // 32, y 14, and the word is centred between 55 and 90, so the two do not touch.
    const int side = std::min(size.width(), size.height());
    draw_padlock(painter, (size.width() - side * 35 / 100) / 2, side * 14 / 100, side * 35 / 100, colors.text);
    // Without a usable font the padlock alone has to tell that the key is locked.
    if (family.isEmpty())
        return image;
    // A tenth of the side stays free across the width; on a 100 pixel key the word has 90 pixels
    // and a font between 22 and 12.
    const auto [font, text] = fitted(family, QStringLiteral("LOCKED"), size.width() - side / 10, side * 22 / 100,
                                     std::max(6, side * 12 / 100));
    painter.setFont(font);
    painter.setPen(colors.text);
    painter.drawText(QRect(0, side * 55 / 100, size.width(), side * 35 / 100), Qt::AlignCenter, text);
    return image;
}

} // namespace keyvane
