#include "utils/image_renderer.h"

#include "utils/logging.h"
#include "utils/text_safety.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QRectF>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

// The built-in font is compiled into keyvane_utils as a Qt resource; registering it by name here also makes sure
// the resource's object code is linked into every program that draws keys. Registering twice is harmless.
static void register_builtin_font_resource() { Q_INIT_RESOURCE(keyvane_fonts); }

namespace keyvane {
namespace {

using json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("image_renderer");
    return logger;
}

// A style the renderer cannot draw; caught in render_button, which draws the fallback key instead.
class StyleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A theme value as it appears in a warning: JSON text, cut short so one bad value cannot flood the log.
std::string value_text(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 80)
        text = text.substr(0, 77) + "...";
    return text;
}

std::string state_text(std::optional<int> value) { return value ? std::to_string(*value) : "None"; }

QColor color_or_throw(const json& value, const std::string& what) {
    if (auto color = ImageRenderer::parse_color(value))
        return *color;
    throw StyleError(what + " colour " + value_text(value) + " is not \"#rrggbb\"");
}

// Badge and banner texts: a string as it is, nothing for null, anything else as its JSON text.
std::string part_text(const json& part, const char* key) {
    auto it = part.find(key);
    if (it == part.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Badges and banners are drawn only when present and not empty ("", [], {}, null, false and 0 count as absent).
bool is_empty_part(const std::optional<json>& part) {
    if (!part || part->is_null())
        return true;
    if (part->is_object() || part->is_array())
        return part->empty();
    if (part->is_string())
        return part->get_ref<const std::string&>().empty();
    if (part->is_boolean())
        return !part->get<bool>();
    if (part->is_number())
        return part->get<double>() == 0.0;
    return false;
}

const json& object_part_or_throw(const json& part, const std::string& what) {
    if (!part.is_object())
        throw StyleError(what + " is not an object: " + value_text(part));
    return part;
}

std::string member_string(const json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return fallback;
    return it->get<std::string>();
}

// A title is drawn on one line: line breaks become spaces. A key shows a few words at most, so a longer text is
// cut (with an ellipsis) before it is measured and drawn: an absurdly long name costs no more than a short one.
QString one_line(const std::string& text) {
    std::size_t end = text.size(), chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > ImageRenderer::MAX_DRAWN_CHARS) {
            end = i;
            break;
        }
    }
    QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(end));
    if (end < text.size())
        line += QChar(0x2026);
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return without_bidi_controls(line);
}

// Families of the font files added to Qt's font database, so each file is read once per process.
QStringList font_families(const QString& file) {
    static std::mutex mutex;
    static std::map<QString, QStringList> loaded;
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(file); it != loaded.end())
        return it->second;
    const int id = QFontDatabase::addApplicationFont(file);
    if (id < 0)
        return {};
    QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty())
        loaded.emplace(file, families);
    return families;
}

QFont make_font(const QString& family, int pixel_size) {
    QFont font(family);
    font.setPixelSize(pixel_size);
    // Key images are shown on LCD keys and scaled widgets: plain grey antialiasing, no colour fringes.
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    return font;
}

// The top and bottom rows of a background as drawn (a gradient "to top" starts at the bottom); nothing for one
// that cannot be drawn.
struct EdgeColours {
    QColor top, bottom;
};

std::optional<EdgeColours> edge_colours(const json& background) {
    if (!background.is_object())
        return std::nullopt;
    if (member_string(background, "type", "solid") != "gradient") {
        auto it = background.find("color");
        const auto c = ImageRenderer::parse_color(it != background.end() ? *it : json("#000000"));
        return c ? std::optional<EdgeColours>(EdgeColours{*c, *c}) : std::nullopt;
    }
    auto it = background.find("colors");
    if (it == background.end())
        return EdgeColours{QColor(0, 0, 0), QColor(0, 0, 0)};
    if (!it->is_array() || it->size() < 2)
        return std::nullopt;
    const auto a = ImageRenderer::parse_color((*it)[0]), b = ImageRenderer::parse_color((*it)[1]);
    if (!a || !b)
        return std::nullopt;
    if (member_string(background, "direction", "to bottom") == "to top")
        return EdgeColours{*b, *a};
    return EdgeColours{*a, *b};
}

QColor mix(const QColor& a, const QColor& b) {
    return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
}

} // namespace

QImage rgb888_from_rgb32(const QImage& rgb32) {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    const int w = rgb32.width();
    const int h = rgb32.height();
    QImage out(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y) {
        const auto* in = reinterpret_cast<const quint32*>(rgb32.constScanLine(y));
        uchar* line = out.scanLine(y);
        int x = 0;
        // An RGB32 pixel is 0xffRRGGBB; byte-swapped and shifted it is 0x00BBGGRR, whose bytes in memory are R, G, B.
        for (; x + 4 <= w; x += 4, line += 12) {
            const quint32 a = qbswap(in[x]) >> 8;
            const quint32 b = qbswap(in[x + 1]) >> 8;
            const quint32 c = qbswap(in[x + 2]) >> 8;
            const quint32 d = qbswap(in[x + 3]) >> 8;
            const quint32 first = a | b << 24;
            const quint32 second = b >> 8 | c << 16;
            const quint32 third = c >> 16 | d << 8;
            std::memcpy(line, &first, 4);
            std::memcpy(line + 4, &second, 4);
            std::memcpy(line + 8, &third, 4);
        }
        for (; x < w; ++x, line += 3) {
            const QRgb pixel = in[x];
            line[0] = static_cast<uchar>(qRed(pixel));
            line[1] = static_cast<uchar>(qGreen(pixel));
            line[2] = static_cast<uchar>(qBlue(pixel));
        }
    }
    return out;
#else
    return rgb32.convertToFormat(QImage::Format_RGB888);
#endif
}

ImageRenderer::ImageRenderer(QSize image_size, std::shared_ptr<const StyleSource> theme_manager,
                             const std::string& font_file)
    : theme_(std::move(theme_manager)) {
    if (image_size.width() > 0 && image_size.height() > 0) {
        width_ = image_size.width();
        height_ = image_size.height();
    } else {
        log()->error("Invalid key image size {}x{}, using {}x{}", image_size.width(), image_size.height(),
                     DEFAULT_IMAGE_SIZE, DEFAULT_IMAGE_SIZE);
    }

    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        log()->error("No GUI application: key texts will not be drawn");
        return;
    }
    can_draw_text_ = true;

    QStringList families;
    std::error_code ec;
    if (!font_file.empty() && std::filesystem::is_regular_file(font_file, ec))
        families = font_families(QString::fromStdString(font_file));
    if (!families.isEmpty()) {
        uses_font_file_ = true;
    } else {
        // A renderer is made for every key size and theme the program meets; a missing file is news once.
        static std::mutex mutex;
        static std::set<std::string> missing;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = missing.insert(font_file).second;
        }
        if (first)
            log()->warn("Could not load system font, using default");
        register_builtin_font_resource();
        families = font_families(QString::fromLatin1(BUILTIN_FONT_RESOURCE));
    }
    if (!families.isEmpty()) {
        family_ = families.front();
        font_large_ = make_font(family_, scaled(TITLE_FONT_PX));
        font_small_ = make_font(family_, scaled(SMALL_FONT_PX));
    } else {
        // Only a broken build gets here; Qt's own default font still draws legible text.
        log()->error("Built-in font {} is missing, using the platform's default font", BUILTIN_FONT_RESOURCE);
        font_large_ = QGuiApplication::font();
        font_large_.setPixelSize(scaled(TITLE_FONT_PX));
        font_small_ = font_large_;
        font_small_.setPixelSize(scaled(SMALL_FONT_PX));
    }
    metrics_large_.emplace(font_large_);
    metrics_small_.emplace(font_small_);
}

int ImageRenderer::scaled(int reference_px) const {
    const int side = std::min(width_, height_);
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(reference_px) * side / REFERENCE_KEY_SIZE)));
}

int ImageRenderer::luma(const QColor& c) {
    return static_cast<int>(std::lround(0.299 * c.red() + 0.587 * c.green() + 0.114 * c.blue()));
}

QFont ImageRenderer::fitted_title_font(const QString& text) const {
    if (!can_draw_text_ || text.isEmpty())
        return font_large_;
    // Room for the title: the key less a margin on each side.
    const int room = width_ - 2 * scaled(BADGE_MARGIN);
    const int smallest = std::min(scaled(MIN_TITLE_FONT_PX), font_large_.pixelSize());
    QFont font = font_large_;
    for (int px = font_large_.pixelSize(); px >= smallest; --px) {
        font.setPixelSize(px);
        if (text_box(text, font).width() <= room)
            return font;
    }
    return font;
}

QImage ImageRenderer::render_button(const std::string& button_type, const SourceData& source_data,
                                    std::optional<int> rx, std::optional<int> tx, std::optional<int> state) const {
    auto name = source_data.find("shortName");
    const std::string fallback_text = name != source_data.end() ? name->second : "?";
    if (!theme_) {
        log()->warn("No theme manager, using fallback rendering");
        return _fallback(fallback_text);
    }
    std::optional<json> style = theme_->get_style(button_type, rx, tx, state);
    if (!style) {
        log()->warn("No style found for type={} rx={} tx={} state={}", button_type, state_text(rx), state_text(tx),
                    state_text(state));
        return _fallback(fallback_text);
    }
    try {
        return _draw_style(*style, source_data, button_type, rx, tx);
    } catch (const std::exception& e) {
        const std::string id = style->is_object() ? member_string(*style, "id", "unknown") : "unknown";
        log()->warn("Style '{}': {}, using fallback rendering", id, e.what());
        return _fallback(fallback_text);
    }
}

QImage ImageRenderer::render_antenna_button(const std::string& short_name, int tx_state, int rx_state) const {
    return render_button("antenna", SourceData{{"shortName", short_name}}, rx_state, tx_state, std::nullopt);
}

QImage ImageRenderer::render_function_button(const std::string& short_name, int state) const {
    return render_button("function", SourceData{{"shortName", short_name}}, std::nullopt, std::nullopt, state);
}

QImage ImageRenderer::render_text(const std::string& text, const QColor& bg_color, const QColor& text_color) const {
    // Drawn as the styled keys are (in the painter's own format), so the same text looks the same on both.
    QImage image(width_, height_, QImage::Format_RGB32);
    image.fill(bg_color);
    _draw_title(image, one_line(text), text_color);
    return rgb888_from_rgb32(image);
}

QImage ImageRenderer::render_blank(const QColor& color) const { return _new_image(color); }

QImage ImageRenderer::cached_look(const std::string& look, const std::function<QImage()>& draw) const {
    if (auto it = look_index_.find(look); it != look_index_.end()) {
        looks_.splice(looks_.begin(), looks_, it->second);
        return it->second->second;
    }
    QImage image = draw();
    looks_.emplace_front(look, image);
    look_index_.emplace(look, looks_.begin());
    while (looks_.size() > LOOK_CACHE_SIZE) {
        look_index_.erase(looks_.back().first);
        looks_.pop_back();
    }
    return image;
}

std::optional<QColor> ImageRenderer::parse_color(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t pos = text.find_first_not_of('#');
    if (pos == std::string::npos || text.size() - pos < 6)
        return std::nullopt;
    int channels[3] = {0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        const char c = text[pos + i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        channels[i / 2] = channels[i / 2] * 16 + digit;
    }
    return QColor(channels[0], channels[1], channels[2]);
}

void ImageRenderer::draw_gradient(QImage& image, const QColor& c1, const QColor& c2, const std::string& direction) {
    const bool to_top = direction == "to top";
    const QColor& first = to_top ? c2 : c1;
    const QColor& second = to_top ? c1 : c2;
    const int w = image.width();
    const int h = image.height();
    // Key images are drawn as RGB32 and handed on as RGB888, both filled pixel by pixel; any other image goes through
    // a painter.
    const bool rgb888 = image.format() == QImage::Format_RGB888;
    const bool rgb32 = image.format() == QImage::Format_RGB32;
    std::optional<QPainter> painter;
    if (!rgb888 && !rgb32)
        painter.emplace(&image);
    for (int y = 0; y < h; ++y) {
        const double t = static_cast<double>(y) / h;
        // Truncated, not rounded: row 0 is exactly the first colour, the last row stops short of the second.
        const auto channel = [t](int a, int b) { return static_cast<int>(a * (1.0 - t) + b * t); };
        const int r = channel(first.red(), second.red());
        const int g = channel(first.green(), second.green());
        const int b = channel(first.blue(), second.blue());
        if (painter) {
            painter->setPen(QColor(r, g, b));
            painter->drawLine(0, y, w, y);
            continue;
        }
        if (rgb32) {
            auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(y));
            std::fill(pixels, pixels + w, qRgb(r, g, b));
            continue;
        }
        uchar* line = image.scanLine(y);
        for (int x = 0; x < w; ++x) {
            line[3 * x] = static_cast<uchar>(r);
            line[3 * x + 1] = static_cast<uchar>(g);
            line[3 * x + 2] = static_cast<uchar>(b);
        }
    }
}

int ImageRenderer::centre_offset(int outer, int inner) {
    const int diff = outer - inner;
    return diff >= 0 ? diff / 2 : -((-diff + 1) / 2);
}

TextBox ImageRenderer::text_box(const QString& text, const QFont& font) const {
    if (!can_draw_text_ || text.isEmpty())
        return {};
    MeasuredText key{text, font.pixelSize(), font.weight(), font.italic()};
    if (auto known = measured_.find(key); known != measured_.end())
        return known->second;
    const QFontMetrics metrics = _metrics(font);
    const QRect ink = metrics.tightBoundingRect(text);
    TextBox box;
    if (!ink.isEmpty()) {
        // tightBoundingRect is relative to the baseline; the anchor is the top of the ascent.
        const int ascent = metrics.ascent();
        box = TextBox{ink.left(), ink.top() + ascent, ink.left() + ink.width(), ink.top() + ink.height() + ascent};
    }
    if (measured_.size() >= MEASURED_TEXTS)
        measured_.clear();
    measured_.emplace(std::move(key), box);
    return box;
}

QImage ImageRenderer::_new_image(const QColor& fill) const {
    QImage image(width_, height_, QImage::Format_RGB888);
    image.fill(fill);
    return image;
}

QImage ImageRenderer::_fallback(const std::string& text) const {
    return render_text(text, QColor(30, 30, 30), QColor(200, 200, 200));
}

QImage ImageRenderer::_draw_style(const json& style, const SourceData& source, const std::string& button_type,
                                  std::optional<int> rx, std::optional<int> tx) const {
    // Read and check every part first, so a bad value never leaves a half-drawn key behind.
    const json background = theme_->get_background(style);
    const bool gradient = member_string(background, "type", "solid") == "gradient";
    QColor bg1, bg2;
    std::string direction = "to bottom";
    if (gradient) {
        static const json default_colors = json::array({"#000000", "#000000"});
        auto it = background.find("colors");
        const json& colors = it != background.end() ? *it : default_colors;
        if (!colors.is_array() || colors.size() < 2)
            throw StyleError("gradient needs two colours, got " + value_text(colors));
        bg1 = color_or_throw(colors[0], "gradient");
        bg2 = color_or_throw(colors[1], "gradient");
        direction = member_string(background, "direction", "to bottom");
    } else {
        auto it = background.find("color");
        bg1 = color_or_throw(it != background.end() ? *it : json("#000000"), "background");
        bg2 = bg1;
    }

    if (auto title = style.find("title"); title != style.end() && !title->is_null())
        object_part_or_throw(*title, "title");
    const QString title_text = one_line(theme_->get_title_text(style, source));
    const QColor title_color = color_or_throw(theme_->get_title_color(style), "title");

    const auto read_part = [](const std::optional<json>& value, const char* what) -> std::optional<Part> {
        if (is_empty_part(value))
            return std::nullopt;
        const json& part = object_part_or_throw(*value, what);
        Part p;
        p.text = one_line(part_text(part, "text"));
        p.fg = color_or_throw(part.contains("fg") ? part["fg"] : json("#ffffff"), std::string(what) + " text");
        p.bg = color_or_throw(part.contains("bg") ? part["bg"] : json("#000000"), what);
        p.top = member_string(part, "position", "bottom") == "top";
        return p;
    };
    const std::optional<Part> badge = read_part(theme_->get_badge(style), "badge");
    const std::optional<Part> banner = read_part(theme_->get_banner(style), "banner");
    const QColor mean_background = mix(bg1, bg2);
    const std::optional<Part> strip = _state_strip(mean_background, badge, banner, title_color, button_type, rx, tx);

    // Stacking order: background, title, badge, banner (a top banner covers the badge). A state strip takes the
    // badge's place: it carries the badge's text, larger. Drawn in the painter's own format (its text and shapes are
    // blended there without a conversion of every span) and handed on as RGB888, the same pixels.
    QImage image(width_, height_, QImage::Format_RGB32);
    if (gradient)
        draw_gradient(image, bg1, bg2, direction);
    else
        image.fill(bg1);
    _draw_title(image, title_text, title_color);
    if (strip)
        _draw_strip(image, *strip);
    else if (badge)
        _draw_badge(image, badge->text, badge->fg, badge->bg);
    if (banner)
        _draw_banner(image, banner->text, banner->fg, banner->bg, banner->top);
    return rgb888_from_rgb32(image);
}

std::optional<ImageRenderer::Part>
ImageRenderer::_state_strip(const QColor& mean_background, const std::optional<Part>& badge,
                            const std::optional<Part>& banner, const QColor& title_color,
                            const std::string& button_type, std::optional<int> rx, std::optional<int> tx) const {
    if (button_type != "antenna" || !rx || !tx)
        return std::nullopt;
    const bool rx_active = *rx == 2;
    const bool tx_active = *tx == 2;
    if (!rx_active && !tx_active)
        return std::nullopt;

    // The same antenna, neither received nor transmitted on: what this key must not be mistaken for.
    const std::optional<json> free_style =
        theme_->get_style(button_type, rx_active ? 1 : *rx, tx_active ? 1 : *tx, std::nullopt);
    if (!free_style)
        return std::nullopt;
    const std::optional<EdgeColours> free_key = edge_colours(theme_->get_background(*free_style));
    if (!free_key)
        return std::nullopt; // a free key that cannot be drawn is no reference
    const QColor free_mean = mix(free_key->top, free_key->bottom);
    if (std::abs(luma(mean_background) - luma(free_mean)) >= MIN_LUMA_STEP)
        return std::nullopt; // the colours say it already

    Part strip;
    if (badge && !badge->text.isEmpty()) {
        strip = *badge;
    } else {
        strip.text = QString::fromLatin1(rx_active && tx_active ? "TX + RX" : tx_active ? "TX" : "RX");
        strip.fg = mean_background;
        strip.bg = title_color;
    }
    // Where the theme's own banner is not; in the colour of the pair that stands out more from the free key there.
    strip.top = banner && !banner->top;
    const int free_edge = luma(strip.top ? free_key->top : free_key->bottom);
    const int bg_step = std::abs(luma(strip.bg) - free_edge);
    if (bg_step < MIN_LUMA_STEP && std::abs(luma(strip.fg) - free_edge) > bg_step)
        std::swap(strip.fg, strip.bg);
    return strip;
}

void ImageRenderer::_draw_strip(QImage& image, const Part& strip) const {
    const int height = std::min(scaled(STATE_STRIP_HEIGHT), height_);
    const int y0 = strip.top ? 0 : height_ - height;
    {
        QPainter painter(&image);
        painter.fillRect(QRect(0, y0, width_, height), strip.bg);
    }
    // Bold, and centred by its ink: it is read from across the room.
    QFont font = font_small_;
    font.setBold(true);
    const TextBox box = text_box(strip.text, font);
    if (box.width() > 0 && box.height() > 0)
        _draw_text_at(image, centre_offset(width_, box.width()) - box.left,
                      y0 + centre_offset(height, box.height()) - box.top, strip.text, font, strip.fg);
}

void ImageRenderer::_draw_text_at(QImage& image, int x, int y, const QString& text, const QFont& font,
                                  const QColor& color) const {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QPoint(x, y + _metrics(font).ascent()), text);
}

void ImageRenderer::_draw_centred_text(QImage& image, const QString& text, const QColor& color,
                                       const QFont& font) const {
    const TextBox box = text_box(text, font);
    if (box.width() <= 0 || box.height() <= 0)
        return;
    _draw_text_at(image, centre_offset(width_, box.width()), centre_offset(height_, box.height()), text, font, color);
}

void ImageRenderer::_draw_title(QImage& image, const QString& text, const QColor& color) const {
    _draw_centred_text(image, text, color, fitted_title_font(text));
}

void ImageRenderer::_draw_badge(QImage& image, const QString& text, const QColor& fg, const QColor& bg) const {
    const int size = scaled(BADGE_SIZE);
    const int x0 = width_ - size - scaled(BADGE_MARGIN);
    const int y0 = scaled(BADGE_MARGIN);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(bg);
        // Both corners of the box belong to the circle: 21 x 21 pixels on a 72-pixel key.
        painter.drawEllipse(QRectF(x0, y0, size + 1, size + 1));
    }
    const TextBox box = text_box(text, font_small_);
    if (box.width() > 0 && box.height() > 0)
        _draw_text_at(image, x0 + centre_offset(size, box.width()), y0 + centre_offset(size, box.height()), text,
                      font_small_, fg);
}

void ImageRenderer::_draw_banner(QImage& image, const QString& text, const QColor& fg, const QColor& bg,
                                 bool top) const {
    const int height = scaled(BANNER_HEIGHT);
    const int y0 = top ? 0 : height_ - height;
    {
        QPainter painter(&image);
        // Both corners included: 16 rows at the top of a 72-pixel key; at the bottom the last row is cut off by
        // the border.
        painter.fillRect(QRect(0, y0, width_, height + 1).intersected(image.rect()), bg);
    }
    const TextBox box = text_box(text, font_small_);
    if (box.width() > 0 && box.height() > 0)
        _draw_text_at(image, centre_offset(width_, box.width()), y0 + centre_offset(height, box.height()), text,
                      font_small_, fg);
}

QFontMetrics ImageRenderer::_metrics(const QFont& font) const {
    if (font == font_small_)
        return *metrics_small_;
    if (font == font_large_)
        return *metrics_large_;
    return QFontMetrics(font);
}

} // namespace keyvane
