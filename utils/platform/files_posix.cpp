// Files on POSIX systems: open/read/write with fsync, and rename(2), which replaces the target in one step.
#include "utils/platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace keyvane::platform {
namespace fs = std::filesystem;

namespace {

// One write call may take fewer bytes than it was given, so the loop moves on by what was taken
// until nothing is left; empty text makes no call at all. On failure it only throws: closing the
// descriptor and removing the partial file are left to the caller.
void write_all(int fd, const std::string& text, const fs::path& path) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal came before any byte was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot write '" + path.string() + "'");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
    // O_NOCTTY keeps a terminal named by mistake from becoming the controlling terminal of the
    // process before the type check below refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open '" + path.string() + "'");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The close below may overwrite errno, so the reason is saved first.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot read '" + path.string() + "'");
    }
    // The type comes from the open descriptor, not the path, so the file examined is the one read
    // even if the name is given to another file meanwhile.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("'" + path.string() + "' is not a regular file");
    }
    const std::string too_large = "'" + path.string() + "' is larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        throw std::runtime_error(too_large);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot read '" + path.string() + "'");
        }
        if (n == 0)
            break;
        // The file may have grown since fstat, so each block is counted before it is kept: with a
        // limit of 100000, a first block of 65536 bytes passes, and a second of 34465 would make
        // 100001 and throws.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            throw std::runtime_error(too_large);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void copy_exclusive(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open '" + from.string() + "'");
    // O_EXCL makes the open fail when the name is taken, even by a dangling symbolic link. Mode
    // 0600 lets only the owner read the copy, whatever the source allows.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        throw std::system_error(err, std::generic_category(), "cannot create '" + to.string() + "'");
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            if (n < 0 || ::fsync(out) != 0) {
                ::close(in);
                ::close(out);
                ::unlink(to.c_str());
                throw std::system_error(err, std::generic_category(), "cannot copy '" + from.string() + "'");
            }
            break;
        }
        std::string chunk(buf, static_cast<std::size_t>(n));
        // Only this function knows both descriptors, so they are closed and the partial copy is
        // removed here before the error travels on.
        try {
            write_all(out, chunk, to);
        } catch (...) {
            ::close(in);
            ::close(out);
            ::unlink(to.c_str());
            throw;
        }
    }
    ::close(in);
    // Some file systems report a late write error only at close, so the copy counts as made only
    // once this succeeds.
    if (::close(out) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        throw std::system_error(err, std::generic_category(), "cannot close '" + to.string() + "'");
    }
}

void move_exclusive(const fs::path& from, const fs::path& to) {
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    // EINVAL and ENOSYS say that the file system or the kernel does not offer the flag, and
    // control goes on to the plain rename below. Other errors, such as EEXIST for a taken name,
    // are final.
    if (errno != EINVAL && errno != ENOSYS)
        throw std::system_error(errno, std::generic_category(),
                                "cannot move '" + from.string() + "' to '" + to.string() + "'");
#endif
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the target counts as taken too.
    if (fs::exists(fs::symlink_status(to, ec)))
        throw std::system_error(std::make_error_code(std::errc::file_exists), "cannot move to '" + to.string() + "'");
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot move '" + from.string() + "' to '" + to.string() + "'");
}

void replace_file(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    // The temporary file stays in the target's directory because rename cannot cross file systems:
    // `a.json` is written as `a.json.tmp`.
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open '" + tmp.string() + "'");
    try {
        // The new file keeps the permissions of the one it replaces (a user may have made it private).
        struct stat old_stat {};
        // The mask strips the file type from the mode: 0100600 & 07777 gives 0600. When there is
        // no old file, the mode from the open stands.
        if (::stat(path.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode))
            ::fchmod(fd, old_stat.st_mode & 07777);
        write_all(fd, text, tmp);
        // The bytes must be on disk before the rename, or a power failure could leave the final
        // name on an incomplete file.
        if (::fsync(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot sync '" + tmp.string() + "'");
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot close '" + tmp.string() + "'");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot replace '" + path.string() + "'");
    }
    // The rename itself lives in the directory, which needs its own fsync to survive a power
    // failure. A bare file name has an empty parent, hence ".". By now the file is replaced, so a
    // failure here is not reported.
    int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::FILE* open_for_append(const fs::path& path) { return std::fopen(path.c_str(), "ab"); }

} // namespace keyvane::platform
