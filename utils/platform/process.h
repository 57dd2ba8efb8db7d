// What the program's process gets from the system at start: its command line (as Unicode text) and a console to
// print to. One implementation per system (process_posix.cpp, process_windows.cpp). Main thread, before Qt starts.
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>

namespace keyvane::platform {

// The command line, the program's name first. On Windows it is read as UTF-16 from the system, so that names
// outside the ANSI code page survive; elsewhere it is argv in the locale's encoding.
QStringList command_line(int argc, char** argv);

// A program without a console window of its own (Windows) prints into the console it was started from, when
// there is one and its output is not redirected already. Nothing to do elsewhere.
void attach_parent_console();

// A path from text and back, without passing through a narrow code page (paths outside ASCII on Windows).
std::filesystem::path path_from(const QString& text);
QString path_text(const std::filesystem::path& path);

} // namespace keyvane::platform
