// The owner a settings file keeps when the administrator writes it: root changing a service's settings
// (sudo keyvane --config-dir /var/lib/keyvane --set ...) must not leave a file the service can no longer write.
// One implementation per system (file_owner_posix.cpp; file_owner_windows.cpp, where a file written by an
// administrator keeps the access rules of its folder and nothing needs restoring). Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace keyvane::platform {

struct FileOwner {
    long long user = -1;
    long long group = -1;
};

// Taken before the file is written: the owner to give it back afterwards (its own, or its directory's for a new
// file), or nothing when the program does not run as root or the owner is root anyway.
std::optional<FileOwner> owner_to_keep(const std::filesystem::path& file);

// Gives `file` to `owner`; false when that failed.
bool restore_owner(const std::filesystem::path& file, const FileOwner& owner);

} // namespace keyvane::platform
