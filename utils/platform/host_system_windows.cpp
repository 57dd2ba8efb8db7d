/*
 * Returns a constant: the system is settled by the build, not probed.
 */
#include "utils/platform/host_system.h"

namespace keyvane::platform {

HostSystem host_system() { return HostSystem::Windows; }

} // namespace keyvane::platform
