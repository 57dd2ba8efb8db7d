// What Qt keeps for each thread that touches it, made safe for the threads of ours that end while the process runs
// (the deck's reading and writing threads, the deck worker, the session threads...). With MinGW's runtime a
// thread_local object with a destructor is destroyed after the thread's thread_local storage has been freed, so a
// thread that leaves one behind crashes as it ends. Qt 6.4's own such objects are the animation timers (made only by
// a thread that runs an animation: the GUI thread) and the stack that QRegularExpression's JIT matching takes for each
// thread that matches: on Windows the JIT is turned off for the process (unless QT_ENABLE_REGEXP_JIT is set) before
// anything compiles a pattern, so no thread ever makes one. Qt's other per-thread data (the thread's QThreadData,
// QThreadStorage) is kept in the system's thread-local storage and is not affected. One implementation per system
// (qt_thread_state_posix.cpp, qt_thread_state_windows.cpp).
#pragma once

namespace keyvane::platform {

// Runs by itself before main() in every program that starts a thread of ours (name_this_thread calls it, which
// links it in); calling it again does nothing. Any thread.
void prepare_qt_thread_state();

} // namespace keyvane::platform
