// The file operations whose safe form differs by system: reading a bounded regular file, copying and moving to a
// name that must not exist yet, and replacing a file so that it is either the old or the new one whole, on disk,
// even if the power fails in the middle. One implementation per system (files_posix.cpp, files_windows.cpp),
// chosen by the build. Any thread; every failure throws std::runtime_error (or std::system_error) whose text
// names the file and the system's reason.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

namespace keyvane::platform {

// The content of a regular file of at most `max_bytes`. A FIFO, a device or a directory is refused without being
// read (the open does not wait for a FIFO's writer), and so is anything larger, however it grows while being read.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Copies a regular file to a new file that must not exist yet (never over an older copy), flushed to disk.
void copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a directory entry to a name that must not exist yet.
void move_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `text` beside `path`, flushes it to disk and puts it in the place of `path` in one step, so that the old
// file stays whole until the new one is complete. The new file keeps the permissions of the one it replaces.
void replace_file(const std::filesystem::path& path, const std::string& text);

// Opens (creating it when missing) a file for appending bytes, as fopen(path, "ab") does; null with errno set on
// failure. Paths outside ASCII work on every system.
std::FILE* open_for_append(const std::filesystem::path& path);

} // namespace keyvane::platform
