/*
 * Drives one info bar widget through its public calls and reads back the line it holds, the label
 * that draws it and its arrow button. update_info() and show_summary() both feed the same line,
 * which bar.text() returns whole, while the label may show a shortened form with the whole line as
 * its tool tip. Tests that depend on width first resize the bar and then deliver posted events,
 * because the label is fitted during layout. Names come from outside, so several tests feed markup
 * or text direction controls and check what is left of them.
 */
#include "gui/info_bar.h"
#include "support/gui_test.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

using keyvane::InfoBar;
using keyvane::test::LogCapture;

namespace {

// Members are built in the order declared and destroyed in reverse. The bar is a widget and needs
// the application first, and the log capture has to be listening before the bar writes anything.
class InfoBarTest : public ::testing::Test {
protected:
    keyvane::test::QtAppGuard app;
    LogCapture logs;
    InfoBar bar;
};

// The line for no antenna and no band. It is also what a name made of nothing but dropped
// characters has to lead to.
const QString EMPTY = QStringLiteral("TX: N/A  |  RX: N/A  |  N/A");

} // namespace

TEST_F(InfoBarTest, StartsEmptyAndClearsBack) {
    EXPECT_EQ(bar.text(), EMPTY);
    EXPECT_EQ(bar.toggle_button()->text(), QStringLiteral("\u25BC"));
    EXPECT_EQ(bar.toggle_button()->toolTip(), "Toggle Stream Deck visibility (Ctrl+D)");
    EXPECT_EQ(bar.toggle_button()->size(), QSize(30, 30));
    // Fills the line first, so that clear() has something to undo.
    bar.update_info(1, "Beam", 2, "Dipole", 14000, 14350);
    bar.clear();
    EXPECT_EQ(bar.text(), EMPTY);
    EXPECT_TRUE(logs.has("DEBUG", "InfoBar cleared"));
}

TEST_F(InfoBarTest, LineTexts) {
    // An absent optional stands for a value the caller does not have, which is different from an
    // id of 0 or a band edge of 0.
    struct Case {
        std::optional<int> tx_id;
        std::optional<QString> tx_name;
        std::optional<int> rx_id;
        std::optional<QString> rx_name;
        std::optional<double> lower, upper;
        const char* expected;
    };
    // Band edges arrive in kHz and are shown in MHz with three decimals: 3500.6 gives 3.501 and
    // 3800.25 gives 3.800. An id of 0 counts as an antenna, but a name without an id, an id
    // without a name and an empty name all give N/A. One missing edge makes the whole band N/A.
    const Case cases[] = {
        {1, "Beam", 1, "Beam", 14000, 14350, "TX: Beam  |  RX: Beam  |  14.000 - 14.350"},
        {0, "Dip", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "TX: Dip  |  RX: N/A  |  N/A"},
        {3, "", 4, "Loop", 1810, 2000, "TX: N/A  |  RX: Loop  |  1.810 - 2.000"},
        {std::nullopt, "Beam", 0, "Wire", 0, 500, "TX: N/A  |  RX: Wire  |  0.000 - 0.500"},
        {1, "Beam", 2, "Wire", 7000, std::nullopt, "TX: Beam  |  RX: Wire  |  N/A"},
        {1, "Beam", 2, "Wire", std::nullopt, 7200, "TX: Beam  |  RX: Wire  |  N/A"},
        {1, std::nullopt, 2, std::nullopt, 3500.6, 3800.25, "TX: N/A  |  RX: N/A  |  3.501 - 3.800"},
    };
    // One bar takes all the cases in turn, so a value left over from the case before would show up
    // here.
    for (const Case& c : cases) {
        bar.update_info(c.tx_id, c.tx_name, c.rx_id, c.rx_name, c.lower, c.upper);
        EXPECT_EQ(bar.text().toStdString(), c.expected);
    }
    // Comes from the case with 7000 and no upper edge: the log keeps the raw kHz value and writes
    // None for the missing one.
    EXPECT_TRUE(logs.has("DEBUG", "InfoBar updated: TX=Beam, RX=Wire, Freq=7000-None kHz"));
}

// Antenna names are the server's: markup in them is shown as it stands and never loads anything, such as a
// picture from a local file.
TEST_F(InfoBarTest, NamesAreShownAsPlainText) {
    keyvane::test::TempDir dir;
    QImage picture(1200, 900, QImage::Format_RGB888);
    picture.fill(Qt::red);
    const QString file = QString::fromStdString((dir / "big.png").string());
    // The picture has to exist on disk. Without it there would be nothing to load and the height
    // check below would prove nothing.
    ASSERT_TRUE(picture.save(file));
    const QString name = QStringLiteral("<img src=\"%1\">").arg(file);
    bar.update_info(1, name, 2, QStringLiteral("<b>Wire</b>"), std::nullopt, std::nullopt);
    EXPECT_EQ(bar.text(), QStringLiteral("TX: %1  |  RX: <b>Wire</b>  |  N/A").arg(name));
    auto* label = bar.findChild<QLabel*>(QStringLiteral("info_label"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // A line of text is far below 100 px, while the loaded picture would ask for 900.
    EXPECT_LT(label->sizeHint().height(), 100) << "the picture was loaded";
}

TEST_F(InfoBarTest, ButtonEmitsOnceAndLeavesTheArrowToTheOwner) {
    int toggles = 0;
    QObject::connect(&bar, &InfoBar::deck_visibility_toggled, [&] { ++toggles; });
    bar.show();
    keyvane::test::mouse_click(bar.toggle_button());
    EXPECT_EQ(toggles, 1);
    // A click only emits the signal. The arrow turns when the owner answers with
    // update_toggle_button(), so it cannot run ahead of the deck's real state.
    EXPECT_EQ(bar.toggle_button()->text(), QStringLiteral("\u25BC"));
    EXPECT_TRUE(logs.has("DEBUG", "Deck visibility toggle button clicked"));

    // The argument is whether the deck is visible: false gives the up arrow and an offer to show
    // it, true the down arrow and an offer to hide it.
    bar.update_toggle_button(false);
    EXPECT_EQ(bar.toggle_button()->text(), QStringLiteral("\u25B2"));
    EXPECT_EQ(bar.toggle_button()->toolTip(), "Show Stream Deck (Ctrl+D)");
    bar.update_toggle_button(true);
    EXPECT_EQ(bar.toggle_button()->text(), QStringLiteral("\u25BC"));
    EXPECT_EQ(bar.toggle_button()->toolTip(), "Hide Stream Deck (Ctrl+D)");
    keyvane::test::mouse_click(bar.toggle_button());
    EXPECT_EQ(toggles, 2);
}

TEST_F(InfoBarTest, SummaryNamesEveryActiveAntennaWithTheBandsUnit) {
    using keyvane::InfoSummary;
    struct Case {
        InfoSummary summary;
        const char* text;
        bool live;
    };
    // Several active names are joined with a plus sign and empty ones are skipped, so an empty
    // name and Dipole give just Dipole. The unit MHz appears only with a complete band.
    const Case cases[] = {
        {{{"Yagi", "Stack Hi", "Stack Lo"}, {"Beverage N"}, 14000.0, 14350.0, true},
         "TX: Yagi + Stack Hi + Stack Lo  |  RX: Beverage N  |  14.000 - 14.350 MHz",
         true},
        {{{}, {"Loop"}, 1810.0, std::nullopt, true}, "TX: N/A  |  RX: Loop  |  N/A", true},
        {{{"", "Dipole"}, {}, std::nullopt, std::nullopt, true}, "TX: Dipole  |  RX: N/A  |  N/A", true},
        // Not connected: the last known values, marked; nothing known at all: unknown.
        {{{"Yagi"}, {"Yagi"}, 7000.0, 7200.0, false},
         "(last known)  TX: Yagi  |  RX: Yagi  |  7.000 - 7.200 MHz",
         false},
        {{{}, {}, std::nullopt, std::nullopt, false}, "TX: unknown  |  RX: unknown  |  band unknown", false},
    };
    for (const Case& c : cases) {
        bar.show_summary(c.summary);
        EXPECT_EQ(bar.text(), c.text);
        EXPECT_EQ(bar.live(), c.live) << c.text;
    }
    // The not-live look differs from the live one as drawn.
    bar.show();
    bar.resize(700, 40);
    QCoreApplication::sendPostedEvents();
    // The two summaries differ in the live flag alone, so a difference between the two pictures
    // comes from that flag.
    bar.show_summary({{"Yagi"}, {"Yagi"}, 7000.0, 7200.0, false});
    const QImage stale = bar.info_label()->grab().toImage();
    bar.show_summary({{"Yagi"}, {"Yagi"}, 7000.0, 7200.0, true});
    EXPECT_NE(bar.info_label()->grab().toImage(), stale);
    // The old operation still gives its line, live.
    bar.show_summary({{}, {}, std::nullopt, std::nullopt, false});
    // The bar was left not live by the call before, so live() turning true is the work of
    // update_info().
    bar.update_info(1, "Beam", 2, "Wire", 7000, 7300);
    EXPECT_EQ(bar.text(), "TX: Beam  |  RX: Wire  |  7.000 - 7.300");
    EXPECT_TRUE(bar.live());
}

TEST_F(InfoBarTest, LongLineIsCutWithTheWholeLineAsToolTip) {
    bar.show();
    bar.resize(260, 40);
    const keyvane::InfoSummary summary{
        {"Yagi 20m", "Stack Hi", "Stack Lo", "Stack Mid"}, {"Beverage North"}, 14000.0, 14350.0, true};
    bar.show_summary(summary);
    // Qt posts layout requests instead of handling them at once. Delivering them here gives the
    // label its final width before it is read.
    QCoreApplication::sendPostedEvents();
    QLabel* label = bar.info_label();
    EXPECT_NE(label->text(), bar.text());
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    EXPECT_EQ(label->toolTip(), bar.text());
    // The arrow button stays whole at the right end.
    EXPECT_TRUE(bar.rect().contains(bar.toggle_button()->geometry()));
    EXPECT_LE(label->geometry().right(), bar.toggle_button()->geometry().left());

    // With room again the label has to return to the whole line and drop the tool tip, which would
    // only repeat it.
    bar.resize(1400, 40);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(label->text(), bar.text());
    EXPECT_TRUE(label->toolTip().isEmpty());
    // A minimum hint as wide as the text would keep a window from getting narrow enough for the
    // line to be cut at all.
    EXPECT_LT(bar.minimumSizeHint().width(), 260);
}

// A name with direction overrides would turn itself ("evil" drawn as "live") or the rest of the line around:
// the controls are dropped, and a right-to-left name is set apart from the text beside it.
TEST_F(InfoBarTest, NamesCannotTurnThemselvesOrTheLineAround) {
    // U+202E is the right-to-left override, which draws the letters after it in reverse order.
    const QString evil = QString::fromUtf16(u"\u202Eevil");
    const QString hebrew = QString::fromUtf16(u"\u05D0\u05E0\u05D8\u05E0\u05D4");
    // The name ends in U+2069, which closes an isolate, and an override. Both are dropped before
    // the bar puts its own pair, U+2068 and U+2069, around the name; otherwise the name could
    // close that pair early and affect the text after it.
    bar.update_info(1, evil, 2, hebrew + QString::fromUtf16(u"\u2069\u202E"), 14000, 14350);
    EXPECT_EQ(bar.text(),
              QStringLiteral("TX: evil  |  RX: %1  |  14.000 - 14.350").arg(QChar(0x2068) + hebrew + QChar(0x2069)));
    bar.update_info(1, QString::fromUtf16(u"\u202E\u200F"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(bar.text(), EMPTY) << "a name of nothing but controls is no name";

    bar.show_summary({{"\u202E"
                       "evil",
                       "\u2066"
                       "Yagi"},
                      {"\u200F"},
                      7000.0,
                      7200.0,
                      true});
    EXPECT_EQ(bar.text(), "TX: evil + Yagi  |  RX: N/A  |  7.000 - 7.200 MHz");
    // The tool tip of a line too long to show is the same safe line.
    bar.resize(150, 40);
    // A hundred letters cannot fit 150 px, so the label is cut and the tool tip is in use.
    bar.show_summary({{"\u202E" + std::string(100, 'x')}, {}, std::nullopt, std::nullopt, true});
    EXPECT_FALSE(bar.info_label()->toolTip().isEmpty());
    EXPECT_FALSE(bar.info_label()->toolTip().contains(QChar(0x202E)));
    EXPECT_FALSE(bar.info_label()->text().contains(QChar(0x202E)));
}

// In the compact strip and a narrow window the names give way first: the RX antenna and the band stay in view.
TEST_F(InfoBarTest, ANarrowBarShortensTheNamesBeforeTheRxAntennaAndTheBand) {
    bar.show();
    const keyvane::InfoSummary summary{
        {"Yagi 20m Contest", "Stack High"}, {"Beverage North-East"}, 14000.0, 14350.0, true};
    bar.show_summary(summary);
    // At each width something has to be cut, yet the line still ends in the complete band. The cut
    // therefore falls inside the names and not at the end of the line.
    for (int width : {400, 360, 320}) {
        bar.resize(width, 40);
        QCoreApplication::sendPostedEvents();
        const QString shown = bar.info_label()->text();
        EXPECT_NE(shown, bar.text()) << width;
        EXPECT_TRUE(shown.endsWith(QStringLiteral("14.000 - 14.350 MHz"))) << width << ": " << shown.toStdString();
        // The colon is optional in the pattern, so a tighter form of the line passes too, as long
        // as the RX name is still recognisable by its first letters.
        EXPECT_TRUE(shown.contains(QRegularExpression(QStringLiteral("RX:? Bev"))))
            << width << ": " << shown.toStdString();
        EXPECT_EQ(bar.info_label()->toolTip(), bar.text()) << "the whole line stays at hand";
    }
}
