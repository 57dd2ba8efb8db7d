/*
 * Looks up, when running as root, which other user and group own a file or its directory, and
 * hands a file back to such a pair with chown.
 */
#include "utils/platform/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace keyvane::platform {

std::optional<FileOwner> owner_to_keep(const std::filesystem::path& file) {
    // The effective user decides, so a program started through sudo qualifies.
    if (::geteuid() != 0)
        return std::nullopt;
    struct stat st = {};
    if (::stat(file.c_str(), &st) != 0 && ::stat(file.parent_path().c_str(), &st) != 0)
        return std::nullopt;
    if (st.st_uid == 0)
        return std::nullopt;
    return FileOwner{st.st_uid, st.st_gid};
}

bool restore_owner(const std::filesystem::path& file, const FileOwner& owner) {
    return ::chown(file.c_str(), static_cast<uid_t>(owner.user), static_cast<gid_t>(owner.group)) == 0;
}

} // namespace keyvane::platform
