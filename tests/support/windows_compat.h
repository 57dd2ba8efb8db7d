// Forced into every test source of the Windows build (tests/CMakeLists.txt), so that the tests stay written once:
// setenv/unsetenv over the C runtime's _putenv_s, and windows.h (which spdlog's headers pull in) included first,
// without its near and far macros, which clash with ordinary names.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <cstdlib>

#undef near
#undef far

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name))
        return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
