// POSIX systems run thread_local destructors before the thread's storage goes: nothing to prepare.
#include "utils/platform/qt_thread_state.h"

namespace keyvane::platform {

void prepare_qt_thread_state() {}

} // namespace keyvane::platform
