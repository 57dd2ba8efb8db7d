// The on-screen dials of the Stream Deck + layout: what the wheel, the mouse and the keyboard make of them.
#include "gui/deck_dial.h"
#include "support/gui_test.h"
#include "support/log_capture.h"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using keyvane::DeckDial;

namespace {

// A shown dial (the second, "Brightness") and what it reported.
struct RecordedDial {
    DeckDial dial{1, QStringLiteral("Brightness"), QStringLiteral("turn to set the deck's brightness")};
    std::vector<int> turns;
    int presses = 0;

    RecordedDial() {
        QObject::connect(&dial, &DeckDial::turned, [this](int index, int steps) {
            EXPECT_EQ(index, 1);
            turns.push_back(steps);
        });
        QObject::connect(&dial, &DeckDial::pressed, [this](int index) {
            EXPECT_EQ(index, 1);
            ++presses;
        });
        dial.set_knob_diameter(56);
        dial.show();
    }

    void wheel(QPoint angle, bool inverted = false) {
        const QPointF at = dial.rect().center();
        QWheelEvent event(at, dial.mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          inverted);
        QApplication::sendEvent(&dial, &event);
    }
};

class DeckDialTest : public ::testing::Test {
protected:
    keyvane::test::QtAppGuard app;
    keyvane::test::LogCapture logs;
    RecordedDial recorded;
    DeckDial& dial = recorded.dial;
    QPoint centre() const { return recorded.dial.rect().center(); }
};

} // namespace

TEST_F(DeckDialTest, NamedByItsNumberAndRole) {
    EXPECT_EQ(dial.accessibleName(), "Dial 2: Brightness");
    EXPECT_EQ(dial.toolTip(), "Brightness: turn to set the deck's brightness");
    EXPECT_EQ(dial.focusPolicy(), Qt::StrongFocus);
    EXPECT_GE(dial.width(), dial.fontMetrics().horizontalAdvance(dial.role())) << "the caption fits";
    EXPECT_GE(dial.height(), dial.height_for(56));
}

// A step per notch, clockwise for a wheel turned away from the user; the parts of a notch that a fine wheel or a
// touchpad gives add up, and nothing is reported before they make a step.
TEST_F(DeckDialTest, TheWheelTurnsAStepPerNotch) {
    struct Case {
        std::vector<QPoint> deltas;
        bool inverted;
        std::vector<int> turns;
    };
    for (const Case& c : std::vector<Case>{
             {{{0, 120}}, false, {1}},
             {{{0, -120}}, false, {-1}},
             {{{0, 360}}, false, {3}},
             {{{0, 120}}, true, {-1}}, // natural scrolling: the deltas come inverted
             {{{120, 0}}, false, {1}}, // a sideways wheel
             {{{0, 40}, {0, 40}, {0, 40}}, false, {1}},
             {{{0, 90}, {0, 90}, {0, -60}, {0, 200}}, false, {1, 1}},
             {{{0, 60}, {0, -60}, {0, -100}}, false, {}},
         }) {
        RecordedDial fresh;
        for (const QPoint& delta : c.deltas)
            fresh.wheel(delta, c.inverted);
        EXPECT_EQ(fresh.turns, c.turns) << c.deltas.size() << " deltas, the first " << c.deltas.front().y();
        EXPECT_EQ(fresh.presses, 0);
    }
}

TEST_F(DeckDialTest, AClickPressesADragTurns) {
    QTest::mouseClick(&dial, Qt::LeftButton, Qt::NoModifier, centre());
    EXPECT_EQ(recorded.presses, 1);
    EXPECT_TRUE(recorded.turns.empty());

    // Up and right are clockwise, a step per DRAG_STEP px; the release of a drag presses nothing.
    QTest::mousePress(&dial, Qt::LeftButton, Qt::NoModifier, centre());
    QTest::mouseMove(&dial, centre() + QPoint(0, -2 * DeckDial::DRAG_STEP - 3));
    EXPECT_EQ(recorded.turns, std::vector<int>{2});
    QTest::mouseMove(&dial, centre() + QPoint(DeckDial::DRAG_STEP, -2 * DeckDial::DRAG_STEP));
    QTest::mouseMove(&dial, centre() + QPoint(0, DeckDial::DRAG_STEP));
    EXPECT_EQ(recorded.turns, (std::vector<int>{2, 1, -4}));
    QTest::mouseRelease(&dial, Qt::LeftButton, Qt::NoModifier, centre() + QPoint(0, DeckDial::DRAG_STEP));
    EXPECT_EQ(recorded.presses, 1);
    EXPECT_EQ(dial.position(), -1);

    // A hand that shakes a little still clicks; a press let go elsewhere does not.
    recorded.turns.clear();
    QTest::mousePress(&dial, Qt::LeftButton, Qt::NoModifier, centre());
    QTest::mouseMove(&dial, centre() + QPoint(DeckDial::CLICK_SLOP - 1, 0));
    QTest::mouseRelease(&dial, Qt::LeftButton, Qt::NoModifier, centre() + QPoint(DeckDial::CLICK_SLOP - 1, 0));
    EXPECT_EQ(recorded.presses, 2);
    EXPECT_TRUE(recorded.turns.empty());
    QTest::mousePress(&dial, Qt::LeftButton, Qt::NoModifier, centre());
    QTest::mouseRelease(&dial, Qt::LeftButton, Qt::NoModifier, QPoint(dial.width() + 20, centre().y()));
    EXPECT_EQ(recorded.presses, 2);
    QTest::mouseClick(&dial, Qt::RightButton, Qt::NoModifier, centre());
    EXPECT_EQ(recorded.presses, 2);
}

TEST_F(DeckDialTest, TheKeyboardTurnsAndPresses) {
    struct Case {
        Qt::Key key;
        int turn; // 0: a press
    };
    for (const Case& c : {Case{Qt::Key_Right, 1}, Case{Qt::Key_Left, -1}, Case{Qt::Key_Plus, 1},
                          Case{Qt::Key_Minus, -1}, Case{Qt::Key_Up, 1}, Case{Qt::Key_Down, -1}, Case{Qt::Key_Space, 0},
                          Case{Qt::Key_Return, 0}, Case{Qt::Key_Enter, 0}}) {
        recorded.turns.clear();
        recorded.presses = 0;
        QTest::keyClick(&dial, c.key);
        EXPECT_EQ(recorded.turns, c.turn ? std::vector<int>{c.turn} : std::vector<int>{}) << c.key;
        EXPECT_EQ(recorded.presses, c.turn ? 0 : 1) << c.key;
    }
    // Space held down presses once, at its release.
    recorded.presses = 0;
    QTest::keyPress(&dial, Qt::Key_Space);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QApplication::sendEvent(&dial, &repeat);
    EXPECT_EQ(recorded.presses, 0);
    QTest::keyRelease(&dial, Qt::Key_Space);
    EXPECT_EQ(recorded.presses, 1);
}
