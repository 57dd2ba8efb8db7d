// keyvane.exe is a program without a console window (it is started from the Start menu); --help, --version and
// the log still reach the console it was started from, and the command line is read as UTF-16.
#include "utils/platform/process.h"

#include <cstdio>

#include <windows.h>

#include <shellapi.h>

namespace keyvane::platform {

QStringList command_line(int argc, char** argv) {
    QStringList args;
    int count = 0;
    if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            args << QString::fromWCharArray(wide[i]);
        ::LocalFree(wide);
        return args;
    }
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

namespace {
bool has_handle(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}
} // namespace

void attach_parent_console() {
    // Output already redirected (a pipe, a file) is kept as it is.
    if (has_handle(STD_OUTPUT_HANDLE) && has_handle(STD_ERROR_HANDLE))
        return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!has_handle(STD_OUTPUT_HANDLE))
        std::freopen("CONOUT$", "w", stdout);
    if (!has_handle(STD_ERROR_HANDLE))
        std::freopen("CONOUT$", "w", stderr);
}

std::filesystem::path path_from(const QString& text) { return std::filesystem::path(text.toStdWString()); }

QString path_text(const std::filesystem::path& path) { return QString::fromStdWString(path.wstring()); }

} // namespace keyvane::platform
