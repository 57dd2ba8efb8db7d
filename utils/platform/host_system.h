// Which desktop system the program runs on, for the few values that follow its conventions (the window's compact
// size and the height its frame and bars take). One implementation per system (host_system_posix.cpp for Linux
// and the other POSIX desktops, host_system_macos.cpp, host_system_windows.cpp), chosen by the build.
#pragma once

namespace keyvane::platform {

enum class HostSystem { Linux, MacOS, Windows };

HostSystem host_system();

} // namespace keyvane::platform
