// Where the program's data files (icons, shipped themes) are found: the data directory of an installed
// program, or the source tree when it runs from a build tree. Safe from any thread once the application exists.
#pragma once

#include <filesystem>
#include <string>

namespace keyvane {

// The resource base directory.
std::filesystem::path resource_base_dir();
// `relative` (forward slashes) joined onto the base; the file need not exist.
std::filesystem::path resource_path(const std::string& relative);
// The application icon for the running system, relative to the base.
std::string app_icon_relative_path();

} // namespace keyvane
