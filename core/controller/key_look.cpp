/*
 * Makes the picture and the one-line description of a key from its configuration and its last
 * state. The picture functions put what sets one look apart from another into a string and give it
 * to the renderer's cache with a lambda that draws, and that lambda passes the picture through
 * offline_look() when the key is not live. The description functions share name_of(), which makes
 * a name from the switch fit to show. The theme check compares pictures drawn with and without the
 * theme, and the click modes follow from one flag of the configuration.
 */
#include "core/controller/key_look.h"

#include "utils/image_renderer.h"
#include "utils/text_safety.h"

#include <QGuiApplication>
#include <QPainter>

#include <algorithm>

namespace keyvane {
namespace {

// Names from the switch can be of any length; a description is for reading, not for storage.
constexpr int MAX_DESCRIBED_NAME = 200;

// Falls back to the short name when the long one is empty. Isolating comes last, after the cut, so
// that shortening a long name cannot take away anything it added.
QString name_of(const std::string& long_name, const std::string& short_name) {
    QString name =
        without_bidi_controls(QString::fromStdString(long_name.empty() ? short_name : long_name)).simplified();
    // Counted in UTF-16 units: a name of 200 stays whole, one of 201 becomes its first 200 and
    // three dots.
    if (name.size() > MAX_DESCRIBED_NAME)
        name = name.left(MAX_DESCRIBED_NAME) + QStringLiteral("...");
    return isolated_name(name);
}

} // namespace

// Works on a converted copy, so the caller's image keeps its colours. A null image comes back as
// it is, since there is nothing to dim or paint on.
QImage offline_look(const QImage& image, const ImageRenderer& renderer) {
    if (image.isNull())
        return image;
    // This format has exactly three bytes to a pixel and no alpha, which the inner loop's width *
    // 3 relies on.
    QImage dimmed = image.convertToFormat(QImage::Format_RGB888);
    // Half way to a dark grey: bright keys stay brighter than dark ones, hues stay what they were.
    const int grey = 48;
    for (int y = 0; y < dimmed.height(); ++y) {
        // Rows can have padding bytes at their end, so each row is fetched by itself instead of
        // running through the buffer in one go.
        uchar* line = dimmed.scanLine(y);
        // Each colour byte is averaged with 48: 255 becomes 151, 0 becomes 24 and 48 stays. The
        // sum is computed as an int, so it cannot wrap at 255.
        for (int i = 0; i < dimmed.width() * 3; ++i)
            line[i] = static_cast<uchar>((line[i] + grey) / 2);
    }
    // As high as a theme's banner on a 72 px key, a little higher on larger keys; the text smaller than the title.
    const int band = std::max(15, dimmed.height() * 12 / 72);
    QPainter painter(&dimmed);
    // The band is 15 rows on a 72 px key (12 by the ratio, raised to the minimum), 16 on 96 px and
    // 24 on 144 px.
    painter.fillRect(0, dimmed.height() - band, dimmed.width(), band, QColor(20, 20, 20));
    // Qt needs a QGuiApplication for fonts. Without one the dark band is still drawn, only without
    // its text.
    if (QGuiApplication::instance()) {
        QFont font = renderer.font_small();
        // Six tenths of the band, rounded down: 9 px in a band of 15, 14 px in one of 24.
        font.setPixelSize(std::max(8, band * 6 / 10));
        painter.setFont(font);
        painter.setPen(QColor(235, 235, 235));
        painter.drawText(QRect(0, dimmed.height() - band, dimmed.width(), band), Qt::AlignCenter,
                         QString::fromLatin1(OFFLINE_BANNER));
    }
    // Ended by hand because the painter's destructor would run only after the return value has
    // been made from the image it paints on.
    painter.end();
    return dimmed;
}

// Whatever changes the picture must also be in the look string, or the cache would return a
// picture of another state. The short name stands last, so a separator inside it cannot be
// mistaken for the start of another field.
QImage antenna_image(const ImageRenderer& renderer, const AntennaConfig& config, const AntennaState& state, bool live) {
    // A key whose look has not changed gets the very same picture back (and the deck the encoding made of it).
    const std::string look = "antenna\x1f" + std::to_string(state.tx_state) + '\x1f' + std::to_string(state.rx_state) +
                             (live ? "\x1flive\x1f" : "\x1foffline\x1f") + config.short_name;
    // The lambda holds references to the arguments, so it may only run during this call.
    return renderer.cached_look(look, [&] {
        const QImage image = renderer.render_antenna_button(config.short_name, state.tx_state, state.rx_state);
        return live ? image : offline_look(image, renderer);
    });
}

// Works as antenna_image() does, with one state number. The leading word keeps a function and an
// antenna of the same name apart in the cache.
QImage function_image(const ImageRenderer& renderer, const FunctionConfig& config, const FunctionState& state,
                      bool live) {
    const std::string look =
        "function\x1f" + std::to_string(state.state) + (live ? "\x1flive\x1f" : "\x1foffline\x1f") + config.short_name;
    return renderer.cached_look(look, [&] {
        const QImage image = renderer.render_function_button(config.short_name, state.state);
        return live ? image : offline_look(image, renderer);
    });
}

QString antenna_description(const AntennaConfig& config, const AntennaState& state, bool live) {
    QString kind;
    // The first match wins: an additive antenna that is receive only reads "receive only", not
    // "stackable antenna".
    if (state.is_rx_only_native())
        kind = QStringLiteral("receive only");
    else if (state.is_tx_only_native())
        kind = QStringLiteral("transmit only");
    else if (config.additive)
        kind = QStringLiteral("stackable antenna");
    else
        kind = QStringLiteral("antenna");
    QString now;
    // Activity is asked first. With neither side active, TX 0 and RX 0 reads "unavailable", while
    // TX 1 and RX 0 reads "not in use".
    if (state.is_tx_active() && state.is_rx_active())
        now = QStringLiteral("TX and RX");
    else if (state.is_tx_active())
        now = QStringLiteral("TX");
    else if (state.is_rx_active())
        now = QStringLiteral("RX");
    else if (state.tx_state == 0 && state.rx_state == 0)
        now = QStringLiteral("unavailable");
    else
        now = QStringLiteral("not in use");
    QString text =
        name_of(config.long_name, config.short_name) + QStringLiteral(" - ") + kind + QStringLiteral(" - ") + now;
    if (!live)
        text += QStringLiteral(" (last known, not connected)");
    return text;
}

QString function_description(const FunctionConfig& config, const FunctionState& state, bool live) {
    const QString kind = config.momentary ? QStringLiteral("momentary function") : QStringLiteral("switch");
    QString now;
    // Any number other than 1 and 2 reads "unavailable", so an unexpected state is not shown as
    // off.
    if (state.state == 2)
        now = QStringLiteral("ON");
    else if (state.state == 1)
        now = QStringLiteral("off");
    else
        now = QStringLiteral("unavailable");
    QString text =
        name_of(config.long_name, config.short_name) + QStringLiteral(" - ") + kind + QStringLiteral(" - ") + now;
    if (!live)
        text += QStringLiteral(" (last known, not connected)");
    return text;
}

std::vector<std::string> unusable_theme_styles(const std::shared_ptr<const StyleSource>& theme) {
    std::vector<std::string> unusable;
    if (!theme)
        return unusable;
    // A style that cannot be drawn gives the very picture a renderer without a theme gives.
    const QSize size(24, 24);
    // Both renderers have the same size, so a difference between their pictures can only come from
    // the theme.
    const ImageRenderer themed(size, theme);
    const ImageRenderer plain(size, nullptr);
    // Tries all nine pairs of TX and RX. A state without a style in the theme is passed over and
    // not reported. Mind the argument order: get_style() takes RX before TX, the render call TX
    // before RX.
    for (int tx = 0; tx <= 2; ++tx)
        for (int rx = 0; rx <= 2; ++rx)
            if (theme->get_style("antenna", rx, tx, std::nullopt) &&
                themed.render_antenna_button("A", tx, rx) == plain.render_antenna_button("A", tx, rx))
                unusable.push_back("antenna TX=" + std::to_string(tx) + " RX=" + std::to_string(rx));
    for (int state = 0; state <= 2; ++state)
        if (theme->get_style("function", std::nullopt, std::nullopt, state) &&
            themed.render_function_button("F", state) == plain.render_function_button("F", state))
            unusable.push_back("function state=" + std::to_string(state));
    return unusable;
}

KeyClickMode antenna_click_mode(const AntennaConfig& config) {
    return config.additive ? KeyClickMode::WaitForDouble : KeyClickMode::Instant;
}

// The flag works the other way round from the antenna's: set means at once here, but wait there.
KeyClickMode function_click_mode(const FunctionConfig& config) {
    return config.momentary ? KeyClickMode::Instant : KeyClickMode::WaitForDouble;
}

} // namespace keyvane
