// Names the calling thread, so that a profiler, a debugger or `top -H` shows what it is. One implementation per
// system (thread_name_posix.cpp, thread_name_windows.cpp). Any thread, once, at its start.
#pragma once

namespace keyvane::platform {

// Linux keeps 15 characters of it; a longer name is cut there.
void name_this_thread(const char* name);

} // namespace keyvane::platform
