#include "gui/deck_button.h"
#include "gui/deck_dial.h"
#include "gui/deck_strip.h"
#include "gui/deck_widget.h"
#include "support/gui_test.h"
#include "support/log_capture.h"

#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using keyvane::DeckButton;
using keyvane::DeckWidget;
using keyvane::KeyClickMode;
using keyvane::test::activate;
using keyvane::test::IntSignalRecorder;
using keyvane::test::key_click;
using keyvane::test::LogCapture;
using keyvane::test::mouse_click;
using keyvane::test::mouse_event;
using keyvane::test::wait_until;
using namespace std::chrono_literals;

namespace {

// Holds the thread without running the event loop, so that a pending click timer cannot fire in between: the
// gap between two clicks is then what the user made it, whatever the machine's load.
void pause_without_events(std::chrono::milliseconds gap) { std::this_thread::sleep_for(gap); }

// Runs the event loop for `window`; true as soon as `happened` holds (used to show that something does NOT occur).
bool occurs_within(const std::function<bool()>& happened, std::chrono::milliseconds window) {
    return wait_until(happened, window);
}

class DeckWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        deck.create_grid(2, 3);
        deck.show();
    }

    DeckButton* key(int index) { return deck.button(index); }

    keyvane::test::QtAppGuard app;
    LogCapture logs;
    DeckWidget deck;
    IntSignalRecorder singles{&deck, &DeckWidget::button_single_clicked};
    IntSignalRecorder doubles{&deck, &DeckWidget::button_double_clicked};
    IntSignalRecorder rights{&deck, &DeckWidget::button_right_clicked};
    IntSignalRecorder longs{&deck, &DeckWidget::button_long_pressed};
};

} // namespace

TEST_F(DeckWidgetTest, TwoClicksWithinTheWindowAreOneDoubleClick) {
    mouse_click(key(4));
    pause_without_events(200ms);
    mouse_click(key(4));
    ASSERT_EQ(doubles.count(), 1);
    EXPECT_EQ(doubles.hits()[0].value, 4);
    EXPECT_FALSE(occurs_within([&] { return singles.count() > 0; }, 450ms));
    EXPECT_TRUE(logs.has("DEBUG", "DeckButton 4: Double-click"));
    EXPECT_TRUE(logs.has("DEBUG", "DeckWidget: Button 4 double-clicked"));
}

TEST_F(DeckWidgetTest, ClicksFurtherApartAreSinglesEachAfterTheWindow) {
    const qint64 first = singles.now();
    mouse_click(key(4));
    ASSERT_TRUE(wait_until([&] { return singles.count() == 1; }));
    EXPECT_GE(singles.hits()[0].at_ms - first, DeckButton::default_double_click_ms());
    // The second click 400 ms after the first.
    ASSERT_TRUE(wait_until([&] { return singles.now() - first >= 400; }));
    const qint64 second = singles.now();
    mouse_click(key(4));
    ASSERT_TRUE(wait_until([&] { return singles.count() == 2; }));
    EXPECT_GE(singles.hits()[1].at_ms - second, DeckButton::default_double_click_ms());
    EXPECT_EQ(singles.hits()[1].value, 4);
    EXPECT_EQ(doubles.count(), 0);
    EXPECT_TRUE(logs.has("DEBUG", "DeckButton 4: Single-click"));
    EXPECT_TRUE(logs.has("DEBUG", "DeckWidget: Button 4 single-clicked"));
}

TEST_F(DeckWidgetTest, ThirdQuickClickStartsANewWindow) {
    mouse_click(key(1));
    mouse_click(key(1));
    const qint64 third = singles.now();
    mouse_click(key(1));
    EXPECT_EQ(doubles.count(), 1);
    ASSERT_TRUE(wait_until([&] { return singles.count() == 1; }));
    EXPECT_GE(singles.hits()[0].at_ms - third, DeckButton::default_double_click_ms());
    EXPECT_EQ(doubles.count(), 1);
}

TEST_F(DeckWidgetTest, RightClickActsOnThePressAndKeepsAPendingSingle) {
    mouse_click(key(2));
    mouse_event(key(2), QEvent::MouseButtonPress, Qt::RightButton);
    ASSERT_EQ(rights.count(), 1);
    EXPECT_EQ(rights.hits()[0].value, 2);
    EXPECT_FALSE(key(2)->isDown());
    mouse_event(key(2), QEvent::MouseButtonRelease, Qt::RightButton);
    ASSERT_TRUE(wait_until([&] { return singles.count() == 1; }));
    EXPECT_EQ(doubles.count(), 0);
    EXPECT_EQ(rights.count(), 1);
    EXPECT_TRUE(logs.has("DEBUG", "DeckButton 2: Right-click (RX-only)"));
    EXPECT_TRUE(logs.has("DEBUG", "DeckWidget: Button 2 right-clicked (RX-only)"));
}

namespace {
class ContextMenuSpy : public QObject {
public:
    int seen = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ContextMenu)
            ++seen;
        return false;
    }
};
} // namespace

TEST_F(DeckWidgetTest, RightClickAloneGivesNoClickAndNoContextMenuForParents) {
    ContextMenuSpy at_key, at_parent;
    key(0)->installEventFilter(&at_key);
    deck.installEventFilter(&at_parent);
    mouse_click(key(0), Qt::RightButton);
    EXPECT_EQ(rights.count(), 1);
    EXPECT_GE(at_key.seen, 1) << "the window system should have asked the key for a context menu";
    EXPECT_EQ(at_parent.seen, 0);
    EXPECT_FALSE(occurs_within([&] { return singles.count() + doubles.count() > 0; }, 450ms));
}

TEST_F(DeckWidgetTest, MiddleClickDoesNothing) {
    mouse_click(key(3), Qt::MiddleButton);
    EXPECT_FALSE(occurs_within([&] { return singles.count() + doubles.count() + rights.count() > 0; }, 450ms));
}

TEST_F(DeckWidgetTest, GridKeepsKeyOrderAndRefusesInvalidSizes) {
    ASSERT_EQ(deck.get_button_count(), 6);
    // Row by row, left to right.
    EXPECT_EQ(key(4)->pos(), QPoint(key(1)->x(), key(3)->y()));
    EXPECT_GT(key(3)->y(), key(0)->y());
    EXPECT_EQ(key(4)->key_index(), 4);
    EXPECT_EQ(key(4)->size(), QSize(80, 80));
    EXPECT_TRUE(logs.has("INFO", "Creating deck grid: 2x3 = 6 buttons"));
    EXPECT_TRUE(logs.has("INFO", "✓ Deck grid created: 6 buttons"));

    auto* label = deck.findChild<QLabel*>("deck_info_label");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isHidden());

    for (auto [rows, columns] : {std::pair{0, 5}, std::pair{3, 0}, std::pair{-1, 2}}) {
        deck.create_grid(rows, columns);
        EXPECT_TRUE(logs.has("ERROR", "Invalid grid size: " + std::to_string(rows) + "x" + std::to_string(columns)));
        EXPECT_EQ(deck.get_button_count(), 6);
        EXPECT_EQ(deck.get_grid_size(), (keyvane::GridSize{2, 3}));
    }

    QPointer<DeckButton> old_key = key(0);
    deck.clear_grid();
    EXPECT_EQ(deck.get_grid_size(), (keyvane::GridSize{0, 0}));
    EXPECT_EQ(deck.get_button_count(), 0);
    EXPECT_FALSE(label->isHidden());
    EXPECT_EQ(label->text(), "No Stream Deck configured");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old_key.isNull());
    logs.clear();
    deck.clear_grid(); // no keys: nothing at all
    EXPECT_FALSE(logs.contains("Clearing deck grid"));
}

TEST_F(DeckWidgetTest, PendingClickOfARebuiltGridIsNotReported) {
    mouse_click(key(4));
    deck.create_grid(2, 3);
    EXPECT_FALSE(occurs_within([&] { return singles.count() > 0; }, 450ms));
}

TEST_F(DeckWidgetTest, FixedSizeFollowsGridSpacingAndMargins) {
    DeckWidget fixed;
    fixed.set_fixed_size_mode(true);
    EXPECT_EQ(fixed.minimumSize(), QSize(0, 0));
    EXPECT_EQ(fixed.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    struct Case {
        int rows, columns;
        QSize size;
    };
    for (const Case& c : {Case{3, 5, {480, 300}}, Case{2, 3, {300, 210}}, Case{4, 8, {750, 390}}}) {
        fixed.create_grid(c.rows, c.columns);
        EXPECT_EQ(fixed.minimumSize(), c.size) << c.rows << "x" << c.columns;
        EXPECT_EQ(fixed.maximumSize(), c.size) << c.rows << "x" << c.columns;
    }
    fixed.create_grid(3, 5);
    fixed.set_spacing(5);
    EXPECT_EQ(fixed.maximumSize(), QSize(460, 290));
    EXPECT_TRUE(logs.has("DEBUG", "Deck spacing set to 5px"));
    fixed.set_margins(0, 10, 0, 10);
    EXPECT_EQ(fixed.maximumSize(), QSize(420, 270));

    fixed.set_fixed_size_mode(false);
    EXPECT_EQ(fixed.minimumSize(), QSize(0, 0));
    EXPECT_EQ(fixed.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    fixed.create_grid(2, 3); // not fixed: no size applied
    EXPECT_EQ(fixed.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

TEST_F(DeckWidgetTest, GridSizeChoice) {
    using G = keyvane::GridSize;
    struct Case {
        std::optional<G> physical, zorva, config;
        G expected;
        const char* source;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {3, 5}, "default (Stream Deck Original)"},
        {G{2, 3}, std::nullopt, G{4, 8}, {2, 3}, "physical Stream Deck"},
        {std::nullopt, G{4, 8}, G{2, 3}, {4, 8}, "ZORVA server layout"},
        {std::nullopt, std::nullopt, G{4, 8}, {4, 8}, "config (virtual deck)"},
    };
    for (const Case& c : cases) {
        logs.clear();
        deck.detect_and_create_grid(c.physical, c.zorva, c.config);
        EXPECT_EQ(deck.get_grid_size(), c.expected) << c.source;
        EXPECT_TRUE(logs.has("INFO", "Auto-detected grid size: " + std::to_string(c.expected.rows) + "x" +
                                         std::to_string(c.expected.columns) + " from " + c.source));
    }
    // A present (0, 0) is chosen, then refused: the grid stays.
    deck.detect_and_create_grid(G{0, 0}, std::nullopt, G{2, 3});
    EXPECT_TRUE(logs.has("ERROR", "Invalid grid size: 0x0"));
    EXPECT_EQ(deck.get_grid_size(), (G{4, 8}));
}

TEST_F(DeckWidgetTest, ImagesAndTextsByIndex) {
    QPixmap pixmap(72, 72);
    pixmap.fill(Qt::red);

    deck.set_button_text(1, "Beam");
    EXPECT_EQ(key(1)->text(), "Beam");
    deck.set_button_image(1, pixmap);
    EXPECT_FALSE(key(1)->icon().isNull());
    EXPECT_TRUE(key(1)->text().isEmpty());
    EXPECT_EQ(key(1)->iconSize(), QSize(72, 72)); // the image area of an 80 px key
    EXPECT_EQ(deck.key_size(), 72);
    deck.set_button_text(1, "Dipole");
    EXPECT_TRUE(key(1)->icon().isNull());
    EXPECT_EQ(key(1)->text(), "Dipole");

    QImage image(72, 72, QImage::Format_RGB888);
    image.fill(Qt::blue);
    deck.set_button_image(2, image);
    EXPECT_FALSE(key(2)->icon().isNull());
    deck.clear_button(2);
    EXPECT_TRUE(key(2)->icon().isNull());

    // A null pixmap changes nothing.
    deck.set_button_image(1, QPixmap());
    EXPECT_TRUE(logs.has("WARNING", "Invalid pixmap for button 1"));
    EXPECT_EQ(key(1)->text(), "Dipole");

    for (int bad : {6, -1, 100}) {
        logs.clear();
        deck.set_button_image(bad, pixmap);
        deck.set_button_text(bad, "x");
        deck.clear_button(bad);
        EXPECT_EQ(logs.count("Invalid key_index: " + std::to_string(bad)), 3);
    }

    deck.set_button_text(0, "A");
    deck.set_button_image(5, pixmap);
    deck.clear_all_buttons();
    EXPECT_TRUE(key(0)->text().isEmpty());
    EXPECT_TRUE(key(5)->icon().isNull());
}

TEST_F(DeckWidgetTest, InstantKeyReportsEveryClickAtOnceAndNeverADoubleClick) {
    deck.set_button_click_mode(1, KeyClickMode::Instant);
    mouse_click(key(1));
    // No event loop pass in between: the click is reported in the turn that delivered it.
    ASSERT_EQ(singles.count(), 1);
    EXPECT_EQ(singles.hits()[0].value, 1);
    mouse_click(key(1)); // within the double-click window
    EXPECT_EQ(singles.count(), 2);
    EXPECT_FALSE(occurs_within([&] { return singles.count() > 2 || doubles.count() > 0; }, 450ms));

    // The other keys keep waiting for a possible double click.
    mouse_click(key(2));
    mouse_click(key(2));
    EXPECT_EQ(doubles.count(), 1);
    EXPECT_EQ(singles.count(), 2);
    deck.create_grid(2, 3); // a new grid starts with every key waiting again
    mouse_click(key(1));
    EXPECT_EQ(singles.count(), 2);
    EXPECT_TRUE(wait_until([&] { return singles.count() == 3; }));
}

TEST_F(DeckWidgetTest, HoldingTheLeftButtonIsALongPressAndItsReleaseNoClick) {
    deck.set_timing(200, -1);
    deck.set_button_click_mode(3, KeyClickMode::Instant);
    for (int index : {0, 3}) { // both click modes
        longs.clear();
        const qint64 pressed = longs.now();
        mouse_event(key(index), QEvent::MouseButtonPress, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return longs.count() == 1; })) << index;
        EXPECT_EQ(longs.hits()[0].value, index);
        EXPECT_GE(longs.hits()[0].at_ms - pressed, 200);
        EXPECT_FALSE(key(index)->isDown());
        mouse_event(key(index), QEvent::MouseButtonRelease, Qt::LeftButton);
        EXPECT_FALSE(occurs_within([&] { return singles.count() + doubles.count() + rights.count() > 0; }, 450ms));
    }
    // A short click after it is a click again.
    mouse_click(key(3));
    EXPECT_EQ(singles.count(), 1);
    EXPECT_EQ(longs.count(), 1);
}

TEST_F(DeckWidgetTest, TimingIsTakenFromTheNextGestureOn) {
    EXPECT_EQ(key(0)->long_press_ms(), DeckButton::default_long_press_ms());
    EXPECT_EQ(key(0)->double_click_ms(), DeckButton::default_double_click_ms());
    deck.set_timing(1200, 700);
    EXPECT_EQ(key(5)->long_press_ms(), 1200);
    deck.create_grid(2, 3);
    EXPECT_EQ(key(5)->double_click_ms(), 700) << "keys made later use it too";

    // 400 ms apart: two singles with the 300 ms window, one double click with a 700 ms one.
    mouse_click(key(2));
    pause_without_events(400ms);
    mouse_click(key(2));
    EXPECT_EQ(doubles.count(), 1);
    EXPECT_EQ(singles.count(), 0);

    deck.set_timing(0, -5); // not positive: the times in use stay
    EXPECT_EQ(key(2)->long_press_ms(), 1200);
    EXPECT_EQ(key(2)->double_click_ms(), 700);
}

TEST_F(DeckWidgetTest, DescriptionIsToolTipAndAccessibleName) {
    deck.set_button_description(4, "Beverage North - receive only - RX");
    EXPECT_EQ(key(4)->toolTip(), "Beverage North - receive only - RX");
    EXPECT_EQ(key(4)->accessibleName(), "Beverage North - receive only - RX");
    EXPECT_TRUE(key(3)->toolTip().isEmpty());
    logs.clear();
    deck.set_button_description(6, "x");
    EXPECT_TRUE(logs.has("WARNING", "Invalid key_index: 6"));
}

TEST_F(DeckWidgetTest, KeyboardMovesTheFocusAndClicks) {
    ASSERT_TRUE(activate(&deck));
    key(0)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wait_until([&] { return key(0)->hasFocus(); }));
    struct Step {
        int key;
        int focused;
    };
    // 2 x 3: moves stop at the edges.
    for (Step step : {Step{Qt::Key_Left, 0}, Step{Qt::Key_Right, 1}, Step{Qt::Key_Down, 4}, Step{Qt::Key_Down, 4},
                      Step{Qt::Key_Right, 5}, Step{Qt::Key_Right, 5}, Step{Qt::Key_Up, 2}, Step{Qt::Key_Left, 1}}) {
        key_click(&deck, step.key);
        EXPECT_TRUE(key(step.focused)->hasFocus()) << "after key " << step.key << " expected " << step.focused;
    }
    // The focused key looks focused: its frame is drawn differently.
    const QImage focused = key(1)->grab().toImage();
    const QImage plain = key(3)->grab().toImage();
    EXPECT_NE(focused, plain);

    deck.set_button_click_mode(1, KeyClickMode::Instant);
    key_click(&deck, Qt::Key_Return);
    EXPECT_EQ(singles.count(), 1);
    key_click(&deck, Qt::Key_Space);
    EXPECT_EQ(singles.count(), 2);
    key_click(&deck, Qt::Key_Return, Qt::ShiftModifier);
    ASSERT_EQ(rights.count(), 1);
    EXPECT_EQ(rights.hits()[0].value, 1);
    EXPECT_EQ(singles.count(), 2);

    // On a key that waits for a double click, Enter is a click like the mouse's: single after the window, double
    // when twice.
    key_click(&deck, Qt::Key_Left);
    ASSERT_TRUE(key(0)->hasFocus());
    key_click(&deck, Qt::Key_Enter);
    EXPECT_EQ(singles.count(), 2);
    EXPECT_TRUE(wait_until([&] { return singles.count() == 3; }));
    key_click(&deck, Qt::Key_Return);
    key_click(&deck, Qt::Key_Return);
    EXPECT_EQ(doubles.count(), 1);
}

TEST_F(DeckWidgetTest, KeysFollowTheWidgetSizeCentredAndNeverClipped) {
    IntSignalRecorder sizes{&deck, &DeckWidget::key_size_changed};
    struct Case {
        QSize widget;
        int side;
    };
    // The reference layout of 2 x 3 is 300 x 210 (80 px keys, spacing 10, margins 20).
    for (Case c : {Case{{300, 210}, 80}, Case{{600, 420}, 160}, Case{{1200, 420}, 160}, Case{{450, 700}, 120},
                   Case{{100, 100}, 48}}) {
        deck.resize(c.widget);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(deck.key_side(), c.side) << c.widget.width() << "x" << c.widget.height();
        EXPECT_EQ(deck.key_size(), c.side - 2 * DeckButton::FRAME_WIDTH);
        EXPECT_EQ(key(5)->size(), QSize(c.side, c.side));
        QRect keys;
        for (int i = 0; i < deck.get_button_count(); ++i)
            keys |= key(i)->geometry();
        if (c.side > DeckWidget::MIN_KEY_SIDE) {
            EXPECT_TRUE(deck.rect().contains(keys)) << c.widget.width() << "x" << c.widget.height();
            // Centred: as much room left as right, above as below (one pixel of rounding).
            EXPECT_LE(std::abs(keys.left() - (deck.width() - 1 - keys.right())), 1);
            EXPECT_LE(std::abs(keys.top() - (deck.height() - 1 - keys.bottom())), 1);
        }
    }
    EXPECT_EQ(deck.minimumSizeHint(), deck.layout_size(DeckWidget::MIN_KEY_SIDE));
    EXPECT_EQ(deck.layout_size(80), QSize(300, 210));
    ASSERT_GE(sizes.count(), 3);
    EXPECT_EQ(sizes.hits().back().value, 40);

    // An image of another size is shown at the key's size; the one given stays in the icon.
    QImage image(72, 72, QImage::Format_RGB888);
    image.fill(Qt::green);
    deck.resize(600, 420);
    QCoreApplication::sendPostedEvents();
    deck.set_button_image(0, image);
    EXPECT_EQ(key(0)->iconSize(), QSize(152, 152));
    EXPECT_EQ(key(0)->icon().availableSizes().contains(QSize(152, 152)), true);
    EXPECT_EQ(key(0)->icon().pixmap(QSize(72, 72)).toImage().convertToFormat(QImage::Format_RGB888), image);
}

// A key without a long press (a function's) held past the long-press time is one click at its release.
TEST_F(DeckWidgetTest, KeyWithoutALongPressHeldIsOneClickAtItsRelease) {
    deck.set_timing(200, -1);
    deck.set_button_click_mode(1, KeyClickMode::Instant);
    for (int index : {1, 2}) { // both click modes
        SCOPED_TRACE(index);
        singles.clear();
        deck.set_button_long_press(index, false);
        mouse_event(key(index), QEvent::MouseButtonPress, Qt::LeftButton);
        EXPECT_FALSE(occurs_within([&] { return longs.count() > 0 || singles.count() > 0; }, 500ms));
        EXPECT_TRUE(key(index)->isDown());
        mouse_event(key(index), QEvent::MouseButtonRelease, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return singles.count() == 1; }));
        EXPECT_EQ(singles.hits()[0].value, index);
        EXPECT_FALSE(occurs_within([&] { return singles.count() > 1 || doubles.count() + longs.count() > 0; }, 400ms));
    }
}

// The second press of a double click has no long press, however long it is held: its release ends the double click.
TEST_F(DeckWidgetTest, SecondPressOfADoubleClickHasNoLongPress) {
    deck.set_timing(200, 5000); // a window no loaded machine can miss
    mouse_click(key(2));
    mouse_event(key(2), QEvent::MouseButtonPress, Qt::LeftButton);
    EXPECT_FALSE(occurs_within([&] { return longs.count() > 0; }, 500ms));
    mouse_event(key(2), QEvent::MouseButtonRelease, Qt::LeftButton);
    EXPECT_EQ(doubles.count(), 1);
    EXPECT_EQ(singles.count(), 0);
    // A first press held is a long press again.
    mouse_event(key(2), QEvent::MouseButtonPress, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return longs.count() == 1; }));
    mouse_event(key(2), QEvent::MouseButtonRelease, Qt::LeftButton);
}

// The Stream Deck + layout: the strip as wide as the keys at 8:1 right under them, the two dials under the strip,
// all of it scaling with the keys and inside the widget.
TEST_F(DeckWidgetTest, StripAndDialsSitUnderTheKeysAndScaleWithThem) {
    DeckWidget plus;
    plus.create_grid(2, 4);
    const QSize keys_only = plus.layout_size(DeckWidget::BUTTON_SIZE);
    plus.resize(900, 700); // room for the largest keys, with the strip and dials too
    plus.show();
    ASSERT_EQ(plus.key_side(), DeckWidget::MAX_KEY_SIDE);
    EXPECT_EQ(plus.strip(), nullptr);
    EXPECT_EQ(plus.dial(0), nullptr);
    EXPECT_EQ(plus.screen_size(), QSize());
    IntSignalRecorder key_sizes{&plus, &DeckWidget::key_size_changed};
    std::vector<QSize> screen_sizes;
    QObject::connect(&plus, &DeckWidget::screen_size_changed, [&](QSize size) { screen_sizes.push_back(size); });

    plus.set_station_controls(true);
    ASSERT_NE(plus.strip(), nullptr);
    ASSERT_NE(plus.dial(1), nullptr);
    EXPECT_EQ(plus.dial(2), nullptr);
    EXPECT_EQ(key_sizes.count(), 0);
    EXPECT_EQ(screen_sizes, std::vector<QSize>{plus.strip()->size()}) << "the strip came, the keys kept their size";
    EXPECT_EQ(plus.layout_size(DeckWidget::BUTTON_SIZE).width(), keys_only.width());
    EXPECT_GT(plus.layout_size(DeckWidget::BUTTON_SIZE).height(), keys_only.height() + 44 + 56);
    EXPECT_EQ(plus.dial(0)->accessibleName(), "Dial 1: RX antenna");
    EXPECT_EQ(plus.dial(1)->accessibleName(), "Dial 2: Brightness");
    EXPECT_TRUE(plus.dial(0)->toolTip().startsWith("RX antenna: "));

    for (const QSize size : {QSize(300, 260), plus.layout_size(DeckWidget::BUTTON_SIZE), QSize(900, 700)}) {
        plus.resize(size);
        const QRect first = plus.button(0)->geometry();
        const QRect last = plus.button(7)->geometry();
        const QRect strip = plus.strip()->geometry();
        EXPECT_EQ(strip.left(), first.left());
        EXPECT_EQ(strip.right(), last.right()) << "as wide as the keys";
        EXPECT_NEAR(strip.height(), strip.width() / 8.0, 0.5);
        EXPECT_GT(strip.top(), last.bottom());
        EXPECT_EQ(plus.screen_size(), strip.size());
        for (int index : {0, 1}) {
            const QRect dial = plus.dial(index)->geometry();
            EXPECT_GT(dial.top(), strip.bottom());
            EXPECT_NEAR(dial.center().x(), strip.left() + strip.width() * (2 * index + 1) / 4.0, 2.0);
            EXPECT_TRUE(plus.rect().contains(dial)) << size.width() << "x" << size.height();
            EXPECT_TRUE(plus.dial(index)->isVisible());
        }
        EXPECT_TRUE(plus.strip()->isVisible());
    }
    // Each time the keys changed size and the strip with them: said once, as a change of the keys' size.
    EXPECT_EQ(key_sizes.count(), 3);
    EXPECT_EQ(screen_sizes.size(), 1U);

    // A new grid keeps the layout, and the strip does not go meanwhile.
    plus.create_grid(2, 4);
    ASSERT_NE(plus.strip(), nullptr);
    EXPECT_TRUE(plus.strip()->isVisible());
    EXPECT_EQ(screen_sizes.size(), 1U);
    // Keys only again: the strip goes while the keys keep their size.
    plus.set_station_controls(false);
    EXPECT_EQ(plus.strip(), nullptr);
    EXPECT_EQ(plus.screen_size(), QSize());
    EXPECT_EQ(plus.layout_size(DeckWidget::BUTTON_SIZE), keys_only);
    EXPECT_EQ(key_sizes.count(), 3);
    EXPECT_EQ(screen_sizes.back(), QSize());
}
