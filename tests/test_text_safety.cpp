// Names from the switch cannot disguise themselves: the direction controls are gone from what the keys draw,
// what their descriptions say and what the helper hands out, while letters of every script stay.
#include "core/controller/key_look.h"
#include "core/state_types.h"
#include "utils/image_renderer.h"
#include "utils/text_safety.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>

using keyvane::AntennaConfig;
using keyvane::AntennaState;
using keyvane::FunctionConfig;
using keyvane::FunctionState;
using keyvane::ImageRenderer;

namespace {

// Drawing text needs a QGuiApplication, and there can be one per process, so later calls return
// early. The offscreen platform is chosen when the environment names none, which lets the tests
// run without a display.
void ensure_gui_application() {
    if (QGuiApplication::instance())
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Static because QGuiApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "test_text_safety";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv); // kept to the end: fonts stay valid
}

QString u(const char16_t* text) { return QString::fromUtf16(text); }

// Looking at single UTF-16 units is enough, since the direction controls all lie below U+10000 and
// take no surrogate pair.
bool has_bidi_control(const QString& text) {
    for (const QChar c : text)
        if (keyvane::is_bidi_control(c.unicode()))
            return true;
    return false;
}

} // namespace

TEST(TextSafety, EveryDirectionControlIsDroppedAndLettersStay) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    };
    // Pairs of input and expected output. Removal closes the gap without a substitute, so a name
    // made of nothing but a control becomes empty.
    const Case cases[] = {
        {u"\u202Eevil", u"evil"},
        {u"a\u202Ab\u202Bc\u202Cd\u202De", u"abcde"},
        {u"\u2066x\u2067y\u2068z\u2069", u"xyz"},
        {u"\u200Eleft\u200F\u061C", u"left"},
        {u"Beam 20m", u"Beam 20m"},
        {u"\u05D0\u05E0\u05D8\u05E0\u05D4", u"\u05D0\u05E0\u05D8\u05E0\u05D4"}, // Hebrew letters stay
        {u"\u200D\u00E9", u"\u200D\u00E9"},                                     // a joiner is no direction control
        {u"\u202E", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyvane::without_bidi_controls(u(c.in)), u(c.out)) << u(c.in).toStdString();
}

TEST(TextSafety, NameInALineIsIsolatedOnlyWhenItRunsRightToLeft) {
    // The controls are removed before the direction is judged: what remains is plain Latin text,
    // so no isolate is put around it.
    EXPECT_EQ(keyvane::isolated_name(u(u"\u202Eevil")), "evil");
    const QString hebrew = u(u"\u05D0\u05E0\u05D8\u05E0\u05D4");
    // U+2068 opens an isolate that takes its direction from the first strong letter, and U+2069
    // closes it.
    EXPECT_EQ(keyvane::isolated_name(hebrew), QChar(0x2068) + hebrew + QChar(0x2069));
    // A name cannot close the isolate early and turn what follows around.
    EXPECT_EQ(keyvane::isolated_name(hebrew + u(u"\u2069\u202E")), QChar(0x2068) + hebrew + QChar(0x2069));
}

TEST(TextSafety, KeyTitleIsDrawnAsItsLettersNotAsTheOverrideWants) {
    ensure_gui_application();
    const ImageRenderer renderer(QSize(72, 72));
    const QImage plain = renderer.render_antenna_button("evil", 1, 1);
    const QImage reversed = renderer.render_antenna_button("live", 1, 1);
    // Fatal, because if both titles drew the same picture, the comparisons below would hold even
    // for a reversed title.
    ASSERT_NE(plain, reversed) << "the two titles must be told apart";
    EXPECT_EQ(renderer.render_antenna_button("\u202E"
                                             "evil",
                                             1, 1),
              plain);
    EXPECT_EQ(renderer.render_function_button("\u2067"
                                              "evil"
                                              "\u200F",
                                              1),
              renderer.render_function_button("evil", 1));
}

TEST(TextSafety, KeyDescriptionsCarryNoDirectionControls) {
    ensure_gui_application();
    AntennaConfig antenna;
    antenna.antenna_id = 1;
    antenna.short_name = "\u202E"
                         "evil";
    antenna.long_name = "\u202E"
                        "evil beam";
    // Both names carry an override, so the text is free of controls whichever of them it uses.
    const QString text = keyvane::antenna_description(antenna, AntennaState{}, true);
    EXPECT_FALSE(has_bidi_control(text)) << text.toStdString();
    EXPECT_TRUE(text.startsWith("evil beam - ")) << text.toStdString();

    FunctionConfig function;
    function.function_id = 2;
    function.short_name = "\u2066"
                          "Amp";
    // No long name is set here, so the description falls back to the short one, without its
    // control.
    EXPECT_TRUE(keyvane::function_description(function, FunctionState{}, false).startsWith("Amp - "));
}
