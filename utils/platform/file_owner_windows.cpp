/*
 * Stubs: no owner is ever named to keep, and every restore reports success.
 */
#include "utils/platform/file_owner.h"

namespace keyvane::platform {

std::optional<FileOwner> owner_to_keep(const std::filesystem::path&) { return std::nullopt; }

bool restore_owner(const std::filesystem::path&, const FileOwner&) { return true; }

} // namespace keyvane::platform
