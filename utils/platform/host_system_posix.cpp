#include "utils/platform/host_system.h"

namespace keyvane::platform {

// The POSIX desktops other than macOS (which has host_system_macos.cpp) follow Linux's conventions.
HostSystem host_system() { return HostSystem::Linux; }

} // namespace keyvane::platform
