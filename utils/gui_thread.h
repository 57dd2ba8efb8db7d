// The check that a function meant for the GUI thread runs there: in debug builds it stops the program at the first
// call from another thread; release builds compile it away.
#pragma once

#include <QCoreApplication>
#include <QThread>

#include <cassert>

namespace keyvane {

inline void assert_gui_thread() {
    assert(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
}

} // namespace keyvane
