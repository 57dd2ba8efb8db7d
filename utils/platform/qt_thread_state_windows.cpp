// MinGW's runtime keeps thread_local objects in emulated TLS, whose storage is freed by a pthread key destructor, and
// libstdc++ destroys the objects from a key destructor of its own; winpthreads runs them in the order the keys were
// made, and the emulated TLS's key is made first: the objects are destroyed in freed memory. QRegularExpression keeps
// a JIT stack per thread in such an object (made by the first JIT match on a thread); a deck thread that had matched
// a pattern crashed in its destructor as it ended (pcre2_jit_stack_free_16 on freed memory). Without the JIT a match
// never touches that object. Qt reads the setting once, at the first pattern it compiles, so it is set here by a
// static initializer of this program, which runs after Qt6Core.dll's own and before main().
#include "utils/platform/qt_thread_state.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>

namespace keyvane::platform {

namespace {

std::atomic<bool> prepared{false};

[[maybe_unused]] const bool prepared_at_start = [] {
    prepare_qt_thread_state();
    return true;
}();

} // namespace

void prepare_qt_thread_state() {
    if (prepared.exchange(true))
        return;
    // Through Qt's own environment functions, so that its qgetenv sees it whatever C runtime it was built with.
    if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT"))
        qputenv("QT_ENABLE_REGEXP_JIT", QByteArray("0"));
}

} // namespace keyvane::platform
