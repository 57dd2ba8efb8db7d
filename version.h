// The program's version, used by --version and by the About box.
#pragma once

namespace keyvane {
inline constexpr const char* APP_VERSION = "1.0.1";
inline constexpr const char* APP_NAME = "Keyvane";
inline constexpr const char* ORGANIZATION_NAME = "TELQUA";
inline constexpr const char* ORGANIZATION_DOMAIN = "telqua.org";
} // namespace keyvane
