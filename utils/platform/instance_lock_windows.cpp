// The instance lock on Windows: LockFileEx on the lock file, opened with sharing so that a second copy can read
// the holder's process id from it.
#include "utils/platform/instance_lock.h"

#include "utils/platform/win32_text.h"

#include <system_error>

#include <windows.h>

namespace keyvane::platform {

namespace {
// The locked range: one byte far beyond the process id written at the start, which stays readable to others.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7fffffff;
} // namespace

InstanceLock::InstanceLock(const std::filesystem::path& dir) : path_(dir / "keyvane.lock") {}

InstanceLock::~InstanceLock() {
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_))); // drops the lock
}

InstanceLock::Result InstanceLock::acquire() {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = "cannot open: " + win32::error_text(::GetLastError());
        return Result::Failed;
    }
    OVERLAPPED range{};
    range.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        const DWORD err = ::GetLastError();
        char buf[32] = {};
        DWORD n = 0;
        if (::ReadFile(h, buf, sizeof buf - 1, &n, nullptr))
            for (DWORD i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
                holder_ += buf[i];
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION)
            return Result::HeldElsewhere;
        error_ = "cannot lock: " + win32::error_text(err);
        return Result::Failed;
    }
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    if (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && ::SetEndOfFile(h))
        ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    return Result::Acquired;
}

} // namespace keyvane::platform
