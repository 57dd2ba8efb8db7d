// Draws the picture of one deck key: an RGB888 image of the deck's key size with a background, a centred title and
// an optional badge and banner, as the theme's style for the key says (or a plain fallback key without one).
// Created and replaced by the controller; its size, theme and fonts are fixed at construction, and it keeps the
// pictures of the looks it drew last (cached_look). GUI thread only: titles are drawn with
// QPainter and Qt fonts, which need a QGuiApplication (tests run it on the offscreen platform).
#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QSize>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace keyvane {

// The item fields a title can show, by name; the renderer supplies {"shortName": short name}.
using SourceData = std::map<std::string, std::string>;

// What the renderer asks a theme: the style of a key and the parts of that style. Styles are the theme's own JSON
// objects, handed over by value. Implemented by ThemeManager; called on the GUI thread. Never throws.
class StyleSource {
public:
    using json = nlohmann::ordered_json;
    virtual ~StyleSource() = default;

    // The first style whose filter accepts the key, or nothing (the key is then drawn as the fallback).
    virtual std::optional<json> get_style(const std::string& button_type, std::optional<int> rx, std::optional<int> tx,
                                          std::optional<int> state) const = 0;
    virtual std::string get_title_text(const json& style, const SourceData& source) const = 0;
    // The title's colour value as the theme wrote it (normally a "#rrggbb" string).
    virtual json get_title_color(const json& style) const = 0;
    // {"type": "solid", "color": ...} or {"type": "gradient", "direction": ..., "colors": [...]}.
    virtual json get_background(const json& style) const = 0;
    // The style's "badge" / "banner" member unchanged, nothing when missing or null.
    virtual std::optional<json> get_badge(const json& style) const = 0;
    virtual std::optional<json> get_banner(const json& style) const = 0;
};

// The inked area of a text, measured with the text anchored at (0, 0): the anchor is the left end of the line and
// the top of the font's ascent. Right and bottom are exclusive, so the ink is width() x height() pixels.
// An RGB32 picture as RGB888, the same pixels: four pixels to three words at a time where Qt's own conversion takes
// a generic path for the pair.
QImage rgb888_from_rgb32(const QImage& rgb32);

struct TextBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

class ImageRenderer {
public:
    using json = nlohmann::ordered_json;

    // Tried first for the texts; present on macOS only. Otherwise they are drawn in the font compiled into the
    // program.
    static constexpr const char* SYSTEM_FONT_FILE = "/System/Library/Fonts/Helvetica.ttc";
    static constexpr const char* BUILTIN_FONT_RESOURCE = ":/keyvane/fonts/DejaVuSans.ttf";

    // Every size on a key is given for a 72-pixel key and follows the key's shorter side in proportion (rounded,
    // see scaled()): a 96-pixel key has a 21 px title, a 48-pixel on-screen key an 11 px one.
    static constexpr int REFERENCE_KEY_SIZE = 72;
    static constexpr int TITLE_FONT_PX = 16;
    static constexpr int SMALL_FONT_PX = 12; // badges and banners
    // A title wider than the key is drawn smaller, down to this size, before it is cut at the border.
    static constexpr int MIN_TITLE_FONT_PX = 11;
    static constexpr int BADGE_SIZE = 20;
    static constexpr int BADGE_MARGIN = 2;
    static constexpr int BANNER_HEIGHT = 15;
    // The strip that marks the antenna received or transmitted on where the theme's colours alone do not set it
    // apart from a free key.
    static constexpr int STATE_STRIP_HEIGHT = 20;
    // Two backgrounds whose mean luma (0-255) differ by less than this look alike across the room.
    static constexpr int MIN_LUMA_STEP = 48;
    // Texts on a key are cut after this many characters (an ellipsis shows the cut); the full text stays in the
    // model and in the virtual key's tool tip.
    static constexpr std::size_t MAX_DRAWN_CHARS = 64;
    static constexpr int DEFAULT_IMAGE_SIZE = 72;

    // `theme_manager` may be null: every key is then a fallback key. The renderer keeps the theme alive while it
    // lives. `font_file` is the TrueType file tried before the built-in font. A size that is not positive in both
    // directions is replaced by 72 x 72 with an ERROR.
    explicit ImageRenderer(QSize image_size, std::shared_ptr<const StyleSource> theme_manager = nullptr,
                           const std::string& font_file = SYSTEM_FONT_FILE);

    // The key of an item in the theme's style for its type and states. Never throws: a style the renderer cannot
    // draw (a bad colour, a gradient with fewer than two colours, a part of the wrong kind) gives the fallback key
    // with a WARNING.
    QImage render_button(const std::string& button_type, const SourceData& source_data, std::optional<int> rx,
                         std::optional<int> tx, std::optional<int> state) const;
    QImage render_antenna_button(const std::string& short_name, int tx_state, int rx_state) const;
    QImage render_function_button(const std::string& short_name, int state) const;
    // `text` centred in the title font on `bg_color`.
    QImage render_text(const std::string& text, const QColor& bg_color = QColor(50, 50, 50),
                       const QColor& text_color = QColor(255, 255, 255)) const;
    QImage render_blank(const QColor& color = QColor(0, 0, 0)) const;

    // The picture of `look` as this renderer drew it the last time, or else draw()'s, kept for the next time.
    // `look` names all that the picture depends on besides the renderer (its size and theme). The same look gives
    // the same QImage, so whoever encodes it for a deck can keep that encoding too. The LOOK_CACHE_SIZE most
    // recently used looks are kept. GUI thread.
    QImage cached_look(const std::string& look, const std::function<QImage()>& draw) const;
    static constexpr std::size_t LOOK_CACHE_SIZE = 128;

    QSize image_size() const { return QSize(width_, height_); }
    int width() const { return width_; }
    int height() const { return height_; }
    // The title font and the badge and banner font, at this key's sizes.
    const QFont& font_large() const { return font_large_; }
    const QFont& font_small() const { return font_small_; }
    // `reference_px` (a size on a 72-pixel key) on this key: in proportion to its shorter side, at least 1.
    int scaled(int reference_px) const;
    // Whether `font_file` was loaded (else the fonts are the built-in one's).
    bool uses_font_file() const { return uses_font_file_; }
    bool has_theme() const { return theme_ != nullptr; }

    // "#rrggbb" (any number of leading '#', either case, characters after the sixth ignored) as a colour; nothing
    // for anything else, including a value that is not a string.
    static std::optional<QColor> parse_color(const json& value);
    // Rows from `c1` to `c2` ("to top": from `c2` to `c1`), each channel c1 * (1 - t) + c2 * t truncated, t = y / H.
    static void draw_gradient(QImage& image, const QColor& c1, const QColor& c2, const std::string& direction);
    // Where a box of `inner` pixels starts when centred in `outer`: floor division, also when `inner` is larger.
    static int centre_offset(int outer, int inner);
    // The inked box of `text` in `font`; all zero for a text that draws nothing.
    TextBox text_box(const QString& text, const QFont& font) const;
    // The title font, made smaller (not below MIN_TITLE_FONT_PX on a 72-pixel key) until `text` fits the key.
    QFont fitted_title_font(const QString& text) const;
    // Luma (0-255) of a colour: how bright it looks, whatever its hue.
    static int luma(const QColor& color);

private:
    QImage _new_image(const QColor& fill) const;
    QImage _fallback(const std::string& text) const;
    struct Part {
        QString text;
        QColor fg, bg;
        bool top = false;
    };
    QImage _draw_style(const json& style, const SourceData& source, const std::string& button_type,
                       std::optional<int> rx, std::optional<int> tx) const;
    // The strip an active antenna key gets when its background looks like that of the same antenna unselected.
    std::optional<Part> _state_strip(const QColor& mean_background, const std::optional<Part>& badge,
                                     const std::optional<Part>& banner, const QColor& title_color,
                                     const std::string& button_type, std::optional<int> rx,
                                     std::optional<int> tx) const;
    void _draw_strip(QImage& image, const Part& strip) const;
    // Draws `text` with its anchor at (x, y).
    void _draw_text_at(QImage& image, int x, int y, const QString& text, const QFont& font, const QColor& color) const;
    void _draw_centred_text(QImage& image, const QString& text, const QColor& color, const QFont& font) const;
    void _draw_title(QImage& image, const QString& text, const QColor& color) const;
    void _draw_badge(QImage& image, const QString& text, const QColor& fg, const QColor& bg) const;
    void _draw_banner(QImage& image, const QString& text, const QColor& fg, const QColor& bg, bool top) const;
    QFontMetrics _metrics(const QFont& font) const;

    int width_ = DEFAULT_IMAGE_SIZE;
    int height_ = DEFAULT_IMAGE_SIZE;
    std::shared_ptr<const StyleSource> theme_;
    QString family_;
    QFont font_large_;
    QFont font_small_;
    std::optional<QFontMetrics> metrics_large_;
    std::optional<QFontMetrics> metrics_small_;
    bool uses_font_file_ = false;
    // False without a QGuiApplication: keys are drawn without their texts rather than crashing in the font code.
    bool can_draw_text_ = false;
    // The ink boxes measured so far, by text and font size and weight (every font here is of the one family): a
    // key's texts are the same from one look to the next, and measuring shapes the text. Emptied when full.
    struct MeasuredText {
        QString text;
        int pixel_size;
        int weight;
        bool italic;
        bool operator==(const MeasuredText& other) const {
            return pixel_size == other.pixel_size && weight == other.weight && italic == other.italic &&
                   text == other.text;
        }
    };
    struct MeasuredTextHash {
        std::size_t operator()(const MeasuredText& key) const {
            return qHash(key.text, static_cast<std::size_t>(key.pixel_size * 131 + key.weight * 2 + key.italic));
        }
    };
    static constexpr std::size_t MEASURED_TEXTS = 512;
    mutable std::unordered_map<MeasuredText, TextBox, MeasuredTextHash> measured_;
    // Most recently used first.
    mutable std::list<std::pair<std::string, QImage>> looks_;
    mutable std::unordered_map<std::string, std::list<std::pair<std::string, QImage>>::iterator> look_index_;
};

} // namespace keyvane
