// The instance lock on POSIX systems: an advisory flock() on the lock file.
#include "utils/platform/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace keyvane::platform {

InstanceLock::InstanceLock(const std::filesystem::path& dir) : path_(dir / "keyvane.lock") {}

InstanceLock::~InstanceLock() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_)); // drops the lock; the file stays, empty of meaning
}

InstanceLock::Result InstanceLock::acquire() {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error_ = "cannot open: " + std::system_category().message(errno);
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
            holder_ += buf[i];
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::HeldElsewhere;
        error_ = "cannot lock: " + std::system_category().message(err); // a file system without locks: ENOLCK
        return Result::Failed;
    }
    handle_ = fd;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Written over the last holder's number, then cut to its length: cutting the file to nothing first would free
    // its block only to take one again (a journal transaction each, the slowest step of the start), and a copy that
    // reads the file meanwhile finds this number either way (the digits end at the newline).
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) [[maybe_unused]]
        const int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
    return Result::Acquired;
}

} // namespace keyvane::platform
