// The lock that lets one copy of the program at a time use a configuration directory: both copies would write the
// same config.json and log. It is a lock on the file keyvane.lock in that directory, which the system drops when
// the process ends however it ends, so that a lock left by a crash never blocks a start; the file names the
// holder's process for the message. One implementation per system (flock on POSIX, LockFileEx on Windows).
// Owned by main, GUI thread.
#pragma once

#include <filesystem>
#include <string>

namespace keyvane::platform {

class InstanceLock {
public:
    enum class Result {
        Acquired,      // this process holds the lock until the object is destroyed
        HeldElsewhere, // another process holds it (its process id in holder(), when it wrote one)
        Failed,        // the lock file could not be opened or locked; error() says why
    };

    explicit InstanceLock(const std::filesystem::path& dir);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result acquire();
    const std::filesystem::path& path() const { return path_; }
    const std::string& holder() const { return holder_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path path_;
    std::string holder_;
    std::string error_;
    long long handle_ = -1; // the open lock file: a descriptor or a HANDLE's value; -1 when none is open
};

} // namespace keyvane::platform
