/*
 * Picks the directory that data files are read from, trying an environment override, then a path
 * relative to the executable, then the source tree. Nothing is cached, so each lookup repeats the
 * search.
 */
#include "utils/resources.h"

#include <QCoreApplication>

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace keyvane {
namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
    // Qt knows the directory only once the application object exists; before that the /proc link
    // stands in. If that cannot be read, the empty path sends the caller to the source tree.
    if (QCoreApplication::instance())
        return fs::path(QCoreApplication::applicationDirPath().toStdString());
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

} // namespace

fs::path resource_base_dir() {
    // KEYVANE_RESOURCE_DIR overrides both, for tests and for running a copied build.
    if (const char* dir = std::getenv("KEYVANE_RESOURCE_DIR"); dir && *dir)
        return fs::path(dir);
    std::error_code ec;
    fs::path exe = executable_dir();
    if (!exe.empty()) {
        fs::path installed = (exe / KEYVANE_DATA_FROM_BIN).lexically_normal();
        // Either folder is enough. Passing `ec` turns a failed check into false instead of an
        // exception.
        if (fs::is_directory(installed / "resources", ec) || fs::is_directory(installed / "themes", ec))
            return installed;
    }
    return fs::path(KEYVANE_SOURCE_DIR);
}

fs::path resource_path(const std::string& relative) { return resource_base_dir() / fs::path(relative); }

std::string app_icon_relative_path() {
#if defined(_WIN32)
    return "resources/icons/windows/app_icon.ico";
#elif defined(__APPLE__)
    return "resources/icons/macos/app_icon.icns";
#else
    return "resources/icons/linux/app_icon_256.png";
#endif
}

} // namespace keyvane
