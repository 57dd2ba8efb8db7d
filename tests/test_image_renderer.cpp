#include "core/theme_manager.h"
#include "support/gui_application.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/image_renderer.h"
#include "utils/resources.h"

#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using keyvane::ImageRenderer;
using keyvane::SourceData;
using keyvane::TextBox;
using keyvane::ThemeManager;
using keyvane::test::LogCapture;
using keyvane::test::TempDir;
using keyvane::test::write_file;
using json = ThemeManager::json;
using Rgb = std::array<int, 3>;

using keyvane::test::ensure_gui_application;

namespace {

Rgb rgb(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return {c.red(), c.green(), c.blue()};
}

Rgb rgb(const QColor& c) { return {c.red(), c.green(), c.blue()}; }

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance)
            return false;
    return true;
}

// Columns and rows that hold any pixel different from `background`: {left, top, right, bottom}, inclusive.
std::optional<std::array<int, 4>> ink_extent(const QImage& image, const Rgb& background) {
    std::optional<std::array<int, 4>> box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (rgb(image, x, y) != background) {
                if (!box)
                    box = std::array<int, 4>{x, y, x, y};
                auto& b = *box;
                b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x), std::max(b[3], y)};
            }
    return box;
}

// A renderer over a theme written from `theme_text`; the key names reach the title as "shortName".
struct ThemedRenderer {
    TempDir dir;
    std::shared_ptr<ThemeManager> theme;
    std::optional<ImageRenderer> renderer;

    explicit ThemedRenderer(const std::string& theme_text, QSize size = QSize(72, 72)) {
        ensure_gui_application();
        write_file(dir / "test.json", theme_text);
        theme = std::make_shared<ThemeManager>(dir.path(), "test");
        EXPECT_TRUE(theme->load_theme());
        renderer.emplace(size, theme);
    }
    const ImageRenderer* operator->() const { return &*renderer; }
};

// A theme with one catch-all style built from the given members.
std::string one_style(const std::string& members) {
    return R"({"styles": [{"id": "only", "filter": {"type": "*"}, )" + members + "}]}";
}

} // namespace

class ImageRendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensure_gui_application(); }
};

TEST_F(ImageRendererTest, GradientRowsAreTruncatedNotRounded) {
    struct Case {
        const char* first;
        const char* second;
        const char* direction;
        int row;
        Rgb expected;
    };
    const std::vector<Case> cases = {
        {"#2ac100", "#007f3b", "to bottom", 0, {42, 193, 0}},
        {"#2ac100", "#007f3b", "to bottom", 36, {21, 160, 29}},
        {"#2ac100", "#007f3b", "to bottom", 71, {0, 127, 58}},
        {"#004721", "#001a0c", "to top", 0, {0, 26, 12}},
        {"#004721", "#001a0c", "to top", 36, {0, 48, 22}},
        {"#004721", "#001a0c", "to top", 71, {0, 70, 32}},
        // Any direction but "to top" draws top to bottom.
        {"#2ac100", "#007f3b", "to botom", 36, {21, 160, 29}},
        {"#2ac100", "#007f3b", "", 71, {0, 127, 58}},
    };
    for (const Case& c : cases) {
        QImage image(72, 72, QImage::Format_RGB888);
        ImageRenderer::draw_gradient(image, *ImageRenderer::parse_color(c.first), *ImageRenderer::parse_color(c.second),
                                     c.direction);
        EXPECT_EQ(rgb(image, 0, c.row), c.expected) << c.first << " " << c.direction << " row " << c.row;
        EXPECT_EQ(rgb(image, 71, c.row), c.expected) << c.first << " " << c.direction << " row " << c.row;
    }

    QImage white(72, 72, QImage::Format_RGB888);
    ImageRenderer::draw_gradient(white, QColor(255, 255, 255), QColor(255, 255, 255), "to bottom");
    for (int y = 0; y < 72; ++y) {
        const int expected = (y == 4 || y == 13 || y == 21 || y == 30) ? 254 : 255;
        EXPECT_EQ(rgb(white, 36, y), (Rgb{expected, expected, expected})) << "row " << y;
    }
}

TEST_F(ImageRendererTest, DefaultThemeKeysUseTheirGradients) {
    ThemedRenderer r(ThemeManager::default_theme_text());
    const QImage selected = r->render_antenna_button("Ant 1", 2, 2);
    ASSERT_EQ(selected.format(), QImage::Format_RGB888);
    ASSERT_EQ(selected.size(), QSize(72, 72));
    EXPECT_EQ(rgb(selected, 0, 0), (Rgb{42, 193, 0}));
    EXPECT_EQ(rgb(selected, 0, 36), (Rgb{21, 160, 29}));
    EXPECT_EQ(rgb(selected, 0, 71), (Rgb{0, 127, 58}));
    const QImage available = r->render_antenna_button("Ant 1", 1, 1);
    EXPECT_EQ(rgb(available, 0, 0), (Rgb{0, 26, 12}));
    EXPECT_EQ(rgb(available, 0, 71), (Rgb{0, 70, 32}));
    // TX selected, RX elsewhere: the same green with the red "TX" badge.
    const QImage tx_only = r->render_antenna_button("Ant 1", 2, 1);
    EXPECT_EQ(rgb(tx_only, 0, 36), (Rgb{21, 160, 29}));
    EXPECT_EQ(rgb(tx_only, 55, 5), (Rgb{200, 0, 0}));
    // A receive-only antenna carries the dark blue banner at the bottom.
    const QImage rx_only = r->render_antenna_button("Ant 1", 0, 0);
    EXPECT_EQ(rgb(rx_only, 0, 71), (Rgb{3, 16, 114}));
    EXPECT_EQ(rgb(rx_only, 0, 0), (Rgb{0, 155, 239}));
}

TEST_F(ImageRendererTest, BadgeCircleFillsItsBox) {
    struct Case {
        int size, x0, y0, side; // the circle's box: (x0, y0) to (x0 + side, y0 + side), both corners included
    };
    // 20 px two pixels in from the corner on a 72-pixel key, in proportion on the others.
    for (const Case& c : std::vector<Case>{{72, 50, 2, 20}, {96, 66, 3, 27}, {48, 34, 1, 13}}) {
        ThemedRenderer r(one_style(R"("background": "#101010", "badge": {"text": "", "bg": "#ff0000"})"),
                         QSize(c.size, c.size));
        const QImage image = r->render_antenna_button("", 1, 1);
        const int x1 = c.x0 + c.side, y1 = c.y0 + c.side, xm = (c.x0 + x1) / 2, ym = (c.y0 + y1) / 2;
        const Rgb red{255, 0, 0}, bg{16, 16, 16};
        EXPECT_EQ(rgb(image, xm, ym), red);
        // The circle touches all four sides of the box, both corners included...
        for (auto [x, y] : {std::pair{c.x0, ym}, {x1, ym}, {xm, c.y0}, {xm, y1}})
            EXPECT_TRUE(near(rgb(image, x, y), red, 24)) << c.size << ": " << x << "," << y;
        // ...and nothing outside it is touched.
        const auto ink = ink_extent(image, bg);
        ASSERT_TRUE(ink);
        EXPECT_EQ(*ink, (std::array<int, 4>{c.x0, c.y0, x1, y1})) << c.size;
        EXPECT_EQ(rgb(image, c.x0, c.y0), bg);
    }
}

TEST_F(ImageRendererTest, BannerCoversItsRowsAcrossTheWholeWidth) {
    struct Case {
        int size;
        const char* position;
        int first_row, last_row;
    };
    const std::vector<Case> cases = {
        {72, "top", 0, 15}, {72, "bottom", 57, 71}, {72, "middle", 57, 71}, {96, "bottom", 76, 95}, {80, "top", 0, 17}};
    for (const Case& c : cases) {
        ThemedRenderer r(one_style(R"("background": "#101010", "banner": {"text": "", "bg": "#0000ff", "position": ")" +
                                   std::string(c.position) + "\"}"),
                         QSize(c.size, c.size));
        const QImage image = r->render_antenna_button("", 1, 1);
        for (int y = 0; y < c.size; ++y) {
            const Rgb expected = (y >= c.first_row && y <= c.last_row) ? Rgb{0, 0, 255} : Rgb{16, 16, 16};
            EXPECT_EQ(rgb(image, 0, y), expected) << c.size << " " << c.position << " row " << y;
            EXPECT_EQ(rgb(image, c.size - 1, y), expected) << c.size << " " << c.position << " row " << y;
        }
    }

    // The text sits inside the bar; a banner without "bg" is black with white text.
    ThemedRenderer r(one_style(R"("background": "#101010", "banner": {"text": "- RX ONLY -"})"));
    const QImage image = r->render_antenna_button("", 1, 1);
    const auto text = ink_extent(image.copy(0, 57, 72, 15), Rgb{0, 0, 0});
    ASSERT_TRUE(text);
    EXPECT_GT((*text)[0], 0);
    EXPECT_LT((*text)[2], 71);
    EXPECT_EQ(rgb(image, 0, 57), (Rgb{0, 0, 0}));
}

TEST_F(ImageRendererTest, TextIsPlacedByItsInkedBoxWithFloorDivision) {
    struct Offset {
        int outer, inner, expected;
    };
    for (const Offset& o : std::vector<Offset>{{72, 75, -2},
                                               {72, 74, -1},
                                               {72, 73, -1},
                                               {72, 72, 0},
                                               {72, 33, 19},
                                               {72, 32, 20},
                                               {20, 17, 1},
                                               {15, 9, 3},
                                               {72, 200, -64}})
        EXPECT_EQ(ImageRenderer::centre_offset(o.outer, o.inner), o.expected) << o.outer << " " << o.inner;

    ImageRenderer r(QSize(72, 72));
    for (const char* text : {"Ant 1", "Beam 40m", "Ay", "Q"}) {
        const QImage image = r.render_text(text, QColor(0, 0, 0), QColor(255, 255, 255));
        const QString line = QString::fromUtf8(text);
        const TextBox box = r.text_box(line, r.fitted_title_font(line));
        const auto ink = ink_extent(image, Rgb{0, 0, 0});
        ASSERT_TRUE(ink) << text;
        // The ink starts where the anchor (x, y) plus the box's own offset puts it.
        EXPECT_EQ((*ink)[0], ImageRenderer::centre_offset(72, box.width()) + box.left) << text;
        EXPECT_EQ((*ink)[1], ImageRenderer::centre_offset(72, box.height()) + box.top) << text;
        EXPECT_LE((*ink)[2] - (*ink)[0] + 1, box.width()) << text;
    }

    // A title wider than the key starts left of it and is cut on both sides.
    const std::string wide = "WWWWWWWWWWWW";
    const TextBox box = r.text_box(QString::fromStdString(wide), r.font_large());
    ASSERT_GT(box.width(), 72);
    const auto ink = ink_extent(r.render_text(wide, QColor(0, 0, 0), QColor(255, 255, 255)), Rgb{0, 0, 0});
    ASSERT_TRUE(ink);
    EXPECT_EQ((*ink)[0], 0);
    EXPECT_EQ((*ink)[2], 71);
}

TEST_F(ImageRendererTest, FallbackKeyWithoutThemeOrStyle) {
    LogCapture logs;
    ImageRenderer plain(QSize(72, 72));
    const QImage key = plain.render_antenna_button("Ant 1", 2, 2);
    EXPECT_TRUE(logs.has("WARNING", "No theme manager, using fallback rendering"));
    EXPECT_EQ(rgb(key, 0, 0), (Rgb{30, 30, 30}));
    // Only the two fallback colours and their blends: grey text (200, 200, 200) on (30, 30, 30).
    int brightest = 0;
    for (int y = 0; y < 72; ++y)
        for (int x = 0; x < 72; ++x) {
            const Rgb p = rgb(key, x, y);
            ASSERT_TRUE(p[0] == p[1] && p[1] == p[2] && p[0] >= 30 && p[0] <= 200) << x << "," << y;
            brightest = std::max(brightest, p[0]);
        }
    EXPECT_EQ(brightest, 200);
    EXPECT_EQ(key, plain.render_text("Ant 1", QColor(30, 30, 30), QColor(200, 200, 200)));

    // Without a short name the key shows "?".
    EXPECT_EQ(plain.render_button("function", SourceData{}, std::nullopt, std::nullopt, 1),
              plain.render_text("?", QColor(30, 30, 30), QColor(200, 200, 200)));

    ThemedRenderer themed(R"({"styles": [{"id": "a", "filter": {"type": "antenna"}}]})");
    logs.clear();
    EXPECT_EQ(themed->render_function_button("Fan", 3),
              plain.render_text("Fan", QColor(30, 30, 30), QColor(200, 200, 200)));
    EXPECT_TRUE(logs.has("WARNING", "No style match for type=function rx=None tx=None state=3"));
    EXPECT_TRUE(logs.has("WARNING", "No style found for type=function rx=None tx=None state=3"));
}

TEST_F(ImageRendererTest, BrokenThemesDrawTheFallbackKeyWithAWarning) {
    struct Case {
        std::string theme;
        std::string warning; // a fragment of the WARNING line
    };
    const std::vector<Case> cases = {
        {one_style(R"("title": {"color": "#12345"})"), R"(Style 'only': title colour "#12345" is not "#rrggbb")"},
        {one_style(R"("title": {"color": 123456})"), R"(Style 'only': title colour 123456 is not "#rrggbb")"},
        {one_style(R"("background": "zzzzzz")"), R"(Style 'only': background colour "zzzzzz")"},
        {one_style(R"("background": {"colors": ["#ffffff"]})"),
         R"(Style 'only': gradient needs two colours, got ["#ffffff"])"},
        {one_style(R"("background": {"colors": "#ffffff"})"), R"(Style 'only': gradient needs two colours)"},
        {one_style(R"("background": {"colors": ["#ffffff", null]})"), R"(Style 'only': gradient colour null)"},
        {one_style(R"("badge": {"text": "TX", "bg": "red"})"), R"(Style 'only': badge colour "red")"},
        {one_style(R"("banner": {"text": "RX", "fg": 12})"), R"(Style 'only': banner text colour 12)"},
        {one_style(R"("badge": "TX")"), R"(Style 'only': badge is not an object: "TX")"},
        {one_style(R"("title": "Hello")"), R"(Style 'only': title is not an object: "Hello")"},
        {R"({"styles": {"only": {}}})", "Theme 'styles' is not an array"},
        {R"({"styles": [42]})", "Style styles[0] is not an object: 42"},
        {R"({"styles": [{"id": "f", "filter": ["antenna"]}]})", "Style 'f': filter is not an object"},
    };
    ImageRenderer plain(QSize(72, 72));
    const QImage fallback = plain.render_text("Ant 1", QColor(30, 30, 30), QColor(200, 200, 200));
    for (const Case& c : cases) {
        ThemedRenderer r(c.theme);
        LogCapture logs;
        QImage key;
        ASSERT_NO_THROW(key = r->render_antenna_button("Ant 1", 1, 1)) << c.theme;
        EXPECT_EQ(key, fallback) << c.theme;
        EXPECT_TRUE(logs.contains(c.warning)) << c.theme;
    }
}

TEST_F(ImageRendererTest, ATopBannerCoversTheBadge) {
    ThemedRenderer top(one_style(R"("background": "#000000", "badge": {"bg": "#ff0000"},
                                    "banner": {"bg": "#0000ff", "position": "top"})"));
    const QImage c = top->render_antenna_button("", 1, 1);
    EXPECT_EQ(rgb(c, 60, 12), (Rgb{0, 0, 255}));
    EXPECT_EQ(rgb(c, 60, 20), (Rgb{255, 0, 0}));
}

TEST_F(ImageRendererTest, EmptyPartsDrawNothing) {
    ThemedRenderer plain(one_style(R"("background": "#204060")"));
    const QImage reference = plain->render_antenna_button("Ant 1", 1, 1);
    for (const char* parts : {R"("badge": {})", R"("badge": null, "banner": [])", R"("banner": "")"}) {
        ThemedRenderer r(one_style(std::string(R"("background": "#204060", )") + parts));
        EXPECT_EQ(r->render_antenna_button("Ant 1", 1, 1), reference) << parts;
    }

    // An empty title leaves the background bare; a badge with only "text" is a black circle with white text.
    ThemedRenderer untitled(one_style(R"("background": "#204060", "badge": {"text": "RX"})"));
    const QImage key = untitled->render_antenna_button("", 1, 1);
    const auto ink = ink_extent(key, Rgb{32, 64, 96});
    ASSERT_TRUE(ink);
    EXPECT_EQ(*ink, (std::array<int, 4>{50, 2, 70, 22}));
    EXPECT_EQ(rgb(key, 60, 4), (Rgb{0, 0, 0}));
    int white = 0;
    for (int y = 2; y <= 22; ++y)
        for (int x = 50; x <= 70; ++x)
            white += rgb(key, x, y) == Rgb{255, 255, 255};
    EXPECT_GT(white, 0);
}

TEST_F(ImageRendererTest, FixedTitleAndSolidBackground) {
    ThemedRenderer r(one_style(R"("background": "#336699", "title": {"source": "fixed", "text": "PTT",
                                  "color": "#ffcc00"})"));
    ImageRenderer plain(QSize(72, 72));
    EXPECT_EQ(r->render_function_button("Anything", 1),
              plain.render_text("PTT", QColor(0x33, 0x66, 0x99), QColor(0xff, 0xcc, 0x00)));
}

TEST_F(ImageRendererTest, FontsBlankKeysAndSizes) {
    LogCapture logs;
    ImageRenderer builtin(QSize(80, 80), nullptr, "/nonexistent/font.ttf");
    EXPECT_TRUE(logs.has("WARNING", "Could not load system font, using default"));
    // Every renderer after the first says nothing more about the same file (the window makes one per key size).
    for (int side = 40; side < 70; ++side)
        ImageRenderer(QSize(side, side), nullptr, "/nonexistent/font.ttf");
    EXPECT_EQ(logs.count_containing("Could not load system font"), 1);
    EXPECT_FALSE(builtin.uses_font_file());
    EXPECT_EQ(QFontInfo(builtin.font_large()).family(), "DejaVu Sans");
    EXPECT_EQ(QFontInfo(builtin.font_small()).family(), "DejaVu Sans");
    EXPECT_EQ(builtin.font_large().pixelSize(), 18); // 16 px on a 72-pixel key
    EXPECT_EQ(builtin.font_small().pixelSize(), 13); // 12 px on a 72-pixel key
    // The built-in font and its licence are compiled into the program.
    EXPECT_TRUE(QFile::exists(ImageRenderer::BUILTIN_FONT_RESOURCE));
    EXPECT_TRUE(QFile::exists(":/keyvane/fonts/DejaVuSans-LICENSE.txt"));
    // The default banner text fits a 72-pixel key and its 15-pixel bar.
    const ImageRenderer builtin72(QSize(72, 72), nullptr, "/nonexistent/font.ttf");
    const TextBox banner = builtin72.text_box("- RX ONLY -", builtin72.font_small());
    EXPECT_LE(banner.width(), 72);
    EXPECT_LE(ImageRenderer::centre_offset(15, banner.height()) + banner.bottom, 15);

    const std::string file = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    if (QFile::exists(QString::fromStdString(file))) {
        ImageRenderer from_file(QSize(72, 72), nullptr, file);
        EXPECT_TRUE(from_file.uses_font_file());
        EXPECT_EQ(from_file.font_large().pixelSize(), 16);
        EXPECT_EQ(from_file.font_small().pixelSize(), 12);
    }

    const QImage blank = builtin.render_blank();
    EXPECT_EQ(blank.size(), QSize(80, 80));
    EXPECT_EQ(blank.format(), QImage::Format_RGB888);
    EXPECT_FALSE(ink_extent(blank, Rgb{0, 0, 0}));
    EXPECT_FALSE(ink_extent(builtin.render_blank(QColor(1, 2, 3)), Rgb{1, 2, 3}));
    EXPECT_EQ(rgb(builtin.render_text("x"), 0, 0), (Rgb{50, 50, 50}));

    ImageRenderer invalid(QSize(0, -5));
    EXPECT_EQ(invalid.render_blank().size(), QSize(72, 72));
    EXPECT_TRUE(logs.has("ERROR", "Invalid key image size 0x-5, using 72x72"));
}

TEST_F(ImageRendererTest, ColourParsing) {
    struct Case {
        json value;
        std::optional<Rgb> expected;
    };
    const std::vector<Case> cases = {
        {"#C80000", Rgb{200, 0, 0}},
        {"2ac100", Rgb{42, 193, 0}},
        {"##2AC100", Rgb{42, 193, 0}},
        {"#2ac100ff", Rgb{42, 193, 0}},
        {"#2ac10", std::nullopt},
        {"#2ac1g0", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {" #2ac100", std::nullopt},
        {json(0x2ac100), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = ImageRenderer::parse_color(c.value);
        EXPECT_EQ(parsed ? std::optional<Rgb>(rgb(*parsed)) : std::nullopt, c.expected) << c.value.dump();
    }
}

class ShippedThemeRendering : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { ensure_gui_application(); }
};

TEST_P(ShippedThemeRendering, EveryKeyStateDrawsWithoutAWarning) {
    auto theme = std::make_shared<ThemeManager>(keyvane::resource_path("themes"), GetParam());
    ASSERT_TRUE(theme->load_theme());
    ImageRenderer renderer(QSize(72, 72), theme);
    LogCapture logs;
    std::vector<QImage> keys;
    for (int tx = 0; tx <= 2; ++tx)
        for (int rx = 0; rx <= 2; ++rx)
            keys.push_back(renderer.render_antenna_button("Ant 1", tx, rx));
    for (int state = 0; state <= 2; ++state)
        keys.push_back(renderer.render_function_button("Fan", state));
    EXPECT_EQ(logs.count_containing(" - WARNING - "), 0) << GetParam();
    for (const QImage& key : keys)
        EXPECT_EQ(key.size(), QSize(72, 72));
}

INSTANTIATE_TEST_SUITE_P(AllShipped, ShippedThemeRendering,
                         ::testing::Values("default", "dark", "forest", "high-constrast", "monochrome", "sunset",
                                           "clear"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST_F(ImageRendererTest, AnAbsurdlyLongNameIsCutBeforeItIsDrawn) {
    ImageRenderer plain(QSize(72, 72));
    const QColor bg(10, 20, 30), fg(250, 250, 250);
    const std::string head(ImageRenderer::MAX_DRAWN_CHARS - 1, 'W');
    // 16 MiB of name draws as its first characters and an ellipsis; a multi-byte character is never split.
    const std::string huge = head + "\xC3\xA4" + std::string(16 * 1024 * 1024, 'x');
    EXPECT_EQ(plain.render_text(huge, bg, fg), plain.render_text(head + "\xC3\xA4\xE2\x80\xA6", bg, fg));
    // A name within the limit is drawn as it is.
    EXPECT_NE(plain.render_text(head + "\xC3\xA4", bg, fg), plain.render_text(head + "\xC3\xA4\xE2\x80\xA6", bg, fg));
}

TEST_F(ImageRendererTest, ALookDrawnBeforeIsTheSamePictureUntilItIsPushedOut) {
    ImageRenderer plain(QSize(72, 72));
    int drawn = 0;
    const auto draw = [&](const std::string& text) {
        return [&, text] {
            ++drawn;
            return plain.render_text(text);
        };
    };
    const QImage first = plain.cached_look("a", draw("A"));
    const QImage again = plain.cached_look("a", draw("A"));
    EXPECT_EQ(drawn, 1);
    // The very same picture: a deck layer that kept its encoding can send that again.
    EXPECT_EQ(first.cacheKey(), again.cacheKey());
    EXPECT_NE(plain.cached_look("b", draw("B")).cacheKey(), first.cacheKey());
    EXPECT_EQ(drawn, 2);

    // Only the most recently used looks are kept: "a" is used again and stays, "b" is pushed out.
    for (std::size_t i = 0; i + 2 < ImageRenderer::LOOK_CACHE_SIZE; ++i)
        plain.cached_look("other " + std::to_string(i), draw("X"));
    plain.cached_look("a", draw("A"));
    plain.cached_look("one more", draw("X"));
    drawn = 0;
    EXPECT_EQ(plain.cached_look("a", draw("A")).cacheKey(), first.cacheKey());
    EXPECT_EQ(drawn, 0);
    plain.cached_look("b", draw("B"));
    EXPECT_EQ(drawn, 1);
}

namespace {

// Luma (0-255) of a pixel.
int luma(const QImage& image, int x, int y) { return ImageRenderer::luma(image.pixelColor(x, y)); }

// The share of the pixels whose brightness differs by at least `step` between two keys seen at a quarter of their
// size, as on a deck across the room or in a screenshot scaled down.
double share_apart_at_a_quarter(const QImage& a, const QImage& b, int step) {
    const QImage qa = a.scaled(a.size() / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage qb = b.scaled(b.size() / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int apart = 0;
    for (int y = 0; y < qa.height(); ++y)
        for (int x = 0; x < qa.width(); ++x)
            apart += std::abs(luma(qa, x, y) - luma(qb, x, y)) >= step;
    return static_cast<double>(apart) / (qa.width() * qa.height());
}

struct StatePair {
    int tx, rx;           // the key received or transmitted on
    int free_tx, free_rx; // the same antenna when it is neither
    const char* what;
};
const StatePair ACTIVE_VS_FREE[] = {
    {2, 2, 1, 1, "TX + RX"}, {2, 1, 1, 1, "TX, RX elsewhere"},        {1, 2, 1, 1, "split RX"},
    {0, 2, 0, 1, "RX-only"}, {2, 0, 1, 0, "TX on a TX-only antenna"},
};

} // namespace

TEST_P(ShippedThemeRendering, KeysReceivedAndTransmittedOnStandOutAtAQuarterSize) {
    auto theme = std::make_shared<ThemeManager>(keyvane::resource_path("themes"), GetParam());
    ASSERT_TRUE(theme->load_theme());
    for (int side : {72, 96}) {
        const ImageRenderer renderer(QSize(side, side), theme);
        for (const StatePair& p : ACTIVE_VS_FREE) {
            const QImage active = renderer.render_antenna_button("Beverage", p.tx, p.rx);
            const QImage free = renderer.render_antenna_button("Beverage", p.free_tx, p.free_rx);
            // A fifth of the key clearly brighter or darker: a strip, a banner, or the whole key in another shade.
            EXPECT_GE(share_apart_at_a_quarter(active, free, ImageRenderer::MIN_LUMA_STEP), 0.2)
                << GetParam() << " " << side << " px: " << p.what;
        }
    }
}

TEST_F(ImageRendererTest, AStateStripMarksActiveKeysOnlyWhereTheColoursDoNot) {
    // Received on and free look the same but for the badge: the badge becomes a strip across the bottom.
    const std::string theme = R"({"styles": [
        {"id": "rx", "filter": {"type": "antenna", "rx": 2}, "background": "#203040",
         "badge": {"text": "RX", "fg": "#ffffff", "bg": "#ffb703"}},
        {"id": "tx", "filter": {"type": "antenna", "tx": 2}, "background": "#e0e0e0",
         "badge": {"text": "TX", "fg": "#ffffff", "bg": "#c80000"}},
        {"id": "free", "filter": {"type": "antenna"}, "background": "#203040",
         "banner": {"text": "RX ONLY", "bg": "#000000"}}]})";
    for (int side : {72, 120}) {
        ThemedRenderer r(theme, QSize(side, side));
        const int strip = r->scaled(ImageRenderer::STATE_STRIP_HEIGHT);
        const QImage rx = r->render_antenna_button("", 1, 2);
        // Amber rows across the whole width at the bottom, and no circle at the top right.
        EXPECT_EQ(rgb(rx, 0, side - 1), (Rgb{255, 183, 3})) << side;
        EXPECT_EQ(rgb(rx, side - 1, side - strip), (Rgb{255, 183, 3})) << side;
        EXPECT_EQ(rgb(rx, 0, side - strip - 1), (Rgb{32, 48, 64})) << side;
        EXPECT_EQ(rgb(rx, side - 1 - r->scaled(12), r->scaled(12)), (Rgb{32, 48, 64})) << side;
        // Transmitted on: the light key says it already, the badge stays a circle.
        const QImage tx = r->render_antenna_button("", 2, 1);
        EXPECT_EQ(rgb(tx, 0, side - 1), (Rgb{224, 224, 224})) << side;
        const int badge = r->scaled(ImageRenderer::BADGE_SIZE), margin = r->scaled(ImageRenderer::BADGE_MARGIN);
        EXPECT_EQ(rgb(tx, side - margin - badge / 2, margin + badge - 3), (Rgb{200, 0, 0})) << side;
    }
    // Where the free key carries a bottom banner, the strip goes to the top.
    ThemedRenderer r(R"({"styles": [
        {"id": "rx", "filter": {"type": "antenna", "rx": 2}, "background": "#203040",
         "badge": {"text": "RX", "bg": "#ffb703"}, "banner": {"text": "RX ONLY", "bg": "#000000"}},
        {"id": "free", "filter": {"type": "antenna"}, "background": "#203040",
         "banner": {"text": "RX ONLY", "bg": "#000000"}}]})");
    const QImage rx = r->render_antenna_button("", 0, 2);
    EXPECT_EQ(rgb(rx, 0, 0), (Rgb{255, 183, 3}));
    EXPECT_EQ(rgb(rx, 0, 71), (Rgb{0, 0, 0}));
}

TEST_F(ImageRendererTest, TextSizesFollowTheKey) {
    struct Case {
        int side, title_px, small_px;
    };
    // The sizes of a 72-pixel key in proportion: the on-screen deck's 48 to 160 px keys and the decks' 96 and 120.
    const std::vector<Case> cases = {{48, 11, 8},  {72, 16, 12},  {80, 18, 13},
                                     {96, 21, 16}, {120, 27, 20}, {160, 36, 27}};
    int previous_ink = 0;
    for (const Case& c : cases) {
        const ImageRenderer r(QSize(c.side, c.side));
        EXPECT_EQ(r.font_large().pixelSize(), c.title_px) << c.side;
        EXPECT_EQ(r.font_small().pixelSize(), c.small_px) << c.side;
        const auto ink = ink_extent(r.render_text("Dip", QColor(0, 0, 0), QColor(255, 255, 255)), Rgb{0, 0, 0});
        ASSERT_TRUE(ink) << c.side;
        const int height = (*ink)[3] - (*ink)[1] + 1;
        EXPECT_GT(height, previous_ink) << c.side;
        // The title is about a fifth of the key high, whatever the key's size.
        EXPECT_NEAR(static_cast<double>(height) / c.side, 0.21, 0.03) << c.side;
        previous_ink = height;
    }
    // A key that is not square follows its shorter side.
    EXPECT_EQ(ImageRenderer(QSize(144, 72)).font_large().pixelSize(), 16);
}

TEST_F(ImageRendererTest, ATitleTooWideForTheKeyIsDrawnSmallerBeforeItIsCut) {
    for (int side : {48, 60, 72, 96}) {
        const ImageRenderer r(QSize(side, side));
        const QImage key = r.render_text("Beverage", QColor(0, 0, 0), QColor(255, 255, 255));
        const auto ink = ink_extent(key, Rgb{0, 0, 0});
        ASSERT_TRUE(ink) << side;
        // Whole: it neither touches nor crosses the border.
        EXPECT_GT((*ink)[0], 0) << side;
        EXPECT_LT((*ink)[2], side - 1) << side;
        EXPECT_LT(r.fitted_title_font("Beverage").pixelSize(), r.font_large().pixelSize()) << side;
        EXPECT_EQ(r.fitted_title_font("Dip").pixelSize(), r.font_large().pixelSize()) << side;
    }
}

// The keys are drawn as RGB32 and handed on as RGB888: every width (groups of four pixels and what is left over),
// every channel in its place.
TEST(Rgb888FromRgb32, SamePixelsAsQtsConversion) {
    for (int w = 1; w <= 9; ++w) {
        QImage picture(w, 3, QImage::Format_RGB32);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < w; ++x)
                picture.setPixel(x, y,
                                 qRgb((x * 37 + y * 11) & 0xff, (x * 91 + 7) & 0xff, (y * 53 + x * 5 + 200) & 0xff));
        const QImage converted = keyvane::rgb888_from_rgb32(picture);
        EXPECT_EQ(converted.format(), QImage::Format_RGB888);
        EXPECT_EQ(converted, picture.convertToFormat(QImage::Format_RGB888)) << "width " << w;
    }
}
