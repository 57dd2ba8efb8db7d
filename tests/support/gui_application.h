// The one QGuiApplication of a core test program (text and images need one), created on first use and kept to
// the end of the process so that fonts stay valid; offscreen unless the environment names a platform. Widget
// tests use qt_app() of gui_test.h instead, which makes a QApplication.
#pragma once

#include <QGuiApplication>

#include <cstdlib>

namespace keyvane::test {

inline void ensure_gui_application() {
    if (QGuiApplication::instance())
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "keyvane_test";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv); // never destroyed
}

} // namespace keyvane::test
