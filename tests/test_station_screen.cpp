// The station screen's picture: drawn at every screen's size, different for every change of what it shows and the
// same for the same picture, offline in the keys' dimmed look with the reason readable, in the theme's colours.
// With KEYVANE_DOCS_PICTURES set to a directory, the pictures of the README are written there.
#include "core/controller/station_screen.h"

#include "core/theme_manager.h"
#include "support/gui_application.h"
#include "support/temp_dir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using keyvane::StationColors;
using keyvane::StationPicture;
using keyvane::StationScreen;
using keyvane::ThemeManager;
namespace fs = std::filesystem;

namespace {

// Baseline that the tests vary. Each call builds a new value, so a test can change its own copy
// freely. The replacement values used in the tests must differ from these, or a changed picture
// would equal the base.
StationPicture station() {
    StationPicture picture;
    picture.tx_names = {"Stack Hi"};
    picture.rx_names = {"Beverage NE"};
    picture.lower_khz = 14000;
    picture.upper_khz = 14350;
    picture.link = StationPicture::Link::Live;
    return picture;
}

// Mean brightness of a rectangle of a picture, 0..255.
double brightness(const QImage& image, QRect area) {
    // One fixed format without alpha, so the sum below does not depend on the format the renderer
    // uses.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=. For QRect(600,
    // 0, 200, 100), x runs from 600 to 799 and y from 0 to 99.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = rgb.pixel(x, y);
            sum += qRed(pixel) + qGreen(pixel) + qBlue(pixel);
        }
    // Three channels were added per pixel, so white gives 255. An empty area would divide zero by
    // zero and give NaN.
    return sum / (area.width() * area.height() * 3.0);
}

StationColors default_theme_colors(const fs::path& dir) {
    auto theme = std::make_shared<ThemeManager>(dir, ThemeManager::DEFAULT_THEME_NAME);
    // Creation comes first because the callers pass a directory inside a new temporary one, with
    // nothing in it to load. EXPECT is used because ASSERT cannot return from a function that has
    // a result.
    EXPECT_TRUE(theme->create_default_theme());
    EXPECT_TRUE(theme->load_theme());
    return keyvane::station_colors(theme.get(), std::nullopt, std::nullopt);
}

} // namespace

class StationScreenTest : public ::testing::Test {
protected:
    // Qt needs a QGuiApplication before fonts can be used, so it has to exist before a test draws
    // text.
    void SetUp() override { keyvane::test::ensure_gui_application(); }
};

TEST_F(StationScreenTest, DrawnAtEveryScreensSize) {
    const StationScreen screen;
    for (const QSize size : {QSize(800, 100), QSize(1200, 100), QSize(248, 58), QSize(333, 77), QSize(40, 10)}) {
        const QImage image = screen.draw(station(), size);
        EXPECT_EQ(image.size(), size);
        // The bound is relative to an empty picture of the same size. The comparison is strict, so
        // an all-black image fails even if the empty screen is black too.
        EXPECT_GT(brightness(image, image.rect()), brightness(screen.draw({}, size), image.rect()) * 0.5)
            << "something is drawn at " << size.width() << "x" << size.height();
    }
    // A default QSize is -1 by -1. It and a size with one zero side must both give a null image.
    EXPECT_TRUE(screen.draw(station(), QSize()).isNull());
    EXPECT_TRUE(screen.draw(station(), QSize(0, 100)).isNull());
}

// Every field of the picture shows: a change of any of them is another image, the same picture the same one.
TEST_F(StationScreenTest, EveryChangeShowsAndNothingElse) {
    const StationScreen screen;
    for (const QSize size : {QSize(800, 100), QSize(248, 58)}) {
        const QImage base = screen.draw(station(), size);
        // The checks below rest on this one: if two drawings of the same picture could differ,
        // EXPECT_NE would pass without the change being visible.
        EXPECT_EQ(screen.draw(station(), size), base);
        std::vector<std::pair<const char*, StationPicture>> changes;
        // Each entry starts from a fresh baseline, so changes do not add up and a failure points
        // to its own entry.
        auto add = [&](const char* what, auto change) {
            StationPicture picture = station();
            change(picture);
            changes.emplace_back(what, picture);
        };
        add("TX", [](StationPicture& p) { p.tx_names = {"Dipole"}; });
        // The first name stays, so this fails if only the first of the list is drawn.
        add("second TX", [](StationPicture& p) { p.tx_names.push_back("Stack Lo"); });
        add("RX", [](StationPicture& p) { p.rx_names = {"Dipole"}; });
        add("band", [](StationPicture& p) { p.upper_khz = 14200; });
        add("candidate", [](StationPicture& p) { p.candidate = "Loop"; });
        add("waiting", [](StationPicture& p) { p.link = StationPicture::Link::Waiting; });
        add("offline", [](StationPicture& p) {
            p.link = StationPicture::Link::Offline;
            p.reason = "no answer";
        });
        add("lock", [](StationPicture& p) { p.locked = true; });
        add("notice", [](StationPicture& p) { p.notice = "brightness 40%"; });
        for (const auto& [what, picture] : changes)
            EXPECT_NE(screen.draw(picture, size), base) << what << " at " << size.width();
    }
    // The offline entry above changes link and reason together, so it cannot show that the reason
    // counts. These two pictures differ in the reason alone.
    StationPicture lost = station();
    lost.link = StationPicture::Link::Offline;
    lost.reason = "no answer";
    StationPicture refused = lost;
    refused.reason = "refused";
    EXPECT_NE(screen.draw(lost, QSize(800, 100)), screen.draw(refused, QSize(800, 100)));
}

// Offline the switch's side is dimmed as the keys are; the link cell with the reason is not.
TEST_F(StationScreenTest, OfflineDimsTheLastKnownStateButNotTheReason) {
    const StationScreen screen;
    StationPicture offline = station();
    offline.link = StationPicture::Link::Offline;
    offline.reason = "connection lost";
    const QImage live = screen.draw(station(), QSize(800, 100));
    const QImage dimmed = screen.draw(offline, QSize(800, 100));
    // Dimming pulls towards a dark grey: the dark background lifts, the white text falls; the contrast shrinks.
    const auto contrast = [&](const QImage& image) {
        // The extremes start crossed so that the first pixel sets both. Only columns 0 to 199 are
        // scanned, away from the link cell, which is measured from column 600.
        int lo = 255, hi = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200; ++x) {
                const int v = qGray(image.pixel(x, y));
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        return hi - lo;
    };
    // With a live contrast of 230, for example, the dimmed one must stay below 161.
    EXPECT_LT(contrast(dimmed), contrast(live) * 0.7);
    EXPECT_GT(brightness(dimmed, QRect(600, 0, 200, 100)), 5.0) << "the reason is drawn";
}

TEST_F(StationScreenTest, BandInMegahertz) {
    // Kilohertz become megahertz with at most three decimals, and trailing zeros go together with
    // a bare point: 14.000 becomes "14".
    EXPECT_EQ(StationScreen::mhz(14000), "14");
    EXPECT_EQ(StationScreen::mhz(14350), "14.35");
    EXPECT_EQ(StationScreen::mhz(1810), "1.81");
    // 7.0125 has a fourth decimal, which is rounded up here.
    EXPECT_EQ(StationScreen::mhz(7012.5), "7.013");
    // Dropping zeros must not leave an empty text.
    EXPECT_EQ(StationScreen::mhz(0), "0");
}

TEST_F(StationScreenTest, ColoursComeFromTheTheme) {
    keyvane::test::TempDir dir;
    const StationColors colors = default_theme_colors(dir / "themes");
    EXPECT_EQ(colors.tx, QColor("#C80000"));
    EXPECT_EQ(colors.rx, QColor("#006aa3"));
    EXPECT_EQ(colors.live, QColor("#2ac100"));
    // Without a theme the colours fall back to those of a default StationColors.
    const StationColors plain = keyvane::station_colors(nullptr, std::nullopt, std::nullopt);
    EXPECT_EQ(plain.tx, StationColors{}.tx);
    EXPECT_EQ(plain.background, StationColors{}.background);
}

TEST_F(StationScreenTest, LockedKeyPicture) {
    const QImage key = keyvane::locked_key_image(QSize(72, 72));
    EXPECT_EQ(key.size(), QSize(72, 72));
    // Other colours must give another image, which shows that the argument reaches the drawing.
    // They are passed by position, so reordering the fields of StationColors changes what is set
    // here.
    EXPECT_NE(key, keyvane::locked_key_image(QSize(72, 72), StationColors{QColor(0, 0, 0), QColor(255, 255, 0)}));
    EXPECT_TRUE(keyvane::locked_key_image(QSize()).isNull());
}

// The README's pictures, drawn by the program's own renderer in the default theme.
TEST_F(StationScreenTest, DocsPictures) {
    const char* out = std::getenv("KEYVANE_DOCS_PICTURES");
    if (!out)
        GTEST_SKIP() << "KEYVANE_DOCS_PICTURES is not set";
    keyvane::test::TempDir dir;
    const StationScreen screen(default_theme_colors(dir / "themes"));
    StationPicture strip = station();
    strip.candidate = "Beverage NW";
    // save() picks PNG from the file suffix and returns false when it cannot write, for instance
    // if the directory does not exist.
    ASSERT_TRUE(screen.draw(strip, QSize(800, 100))
                    .save(QString::fromStdString((fs::path(out) / "station-strip.png").string())));
    StationPicture neo = station();
    neo.locked = true;
    ASSERT_TRUE(
        screen.draw(neo, QSize(248, 58)).save(QString::fromStdString((fs::path(out) / "station-neo.png").string())));
    StationPicture offline = station();
    offline.link = StationPicture::Link::Offline;
    offline.reason = "no answer";
    ASSERT_TRUE(screen.draw(offline, QSize(800, 100))
                    .save(QString::fromStdString((fs::path(out) / "station-strip-offline.png").string())));
}
