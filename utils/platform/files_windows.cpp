// Files on Windows: wide-character calls throughout (paths outside ASCII), FlushFileBuffers before the new file
// takes the old one's place with MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
#include "utils/platform/files.h"

#include "utils/platform/win32_text.h"

#include <stdexcept>

#include <windows.h>

namespace keyvane::platform {
namespace fs = std::filesystem;

namespace {

// Messages take this route because path.string() converts through a narrow code page that may not
// hold every character of the name.
std::string shown(const fs::path& path) { return win32::narrow(path.wstring()); }

// The default argument is evaluated at each call. Callers that close or delete something first
// pass a code saved beforehand, because those calls may overwrite the last error.
[[noreturn]] void fail(const std::string& what, const fs::path& path, DWORD code = ::GetLastError()) {
    throw std::runtime_error(what + " '" + shown(path) + "': " + win32::error_text(code));
}

// Closes the handle when the scope ends.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    // True when the handle closed properly or there was nothing left to close. Marking it invalid
    // afterwards makes a later call, or the destructor after an explicit close, do nothing.
    bool close() {
        if (!valid())
            return true;
        const bool ok = ::CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE h_;
};

void write_all(HANDLE h, const std::string& text, const fs::path& path) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // WriteFile takes a 32-bit length, so longer text goes out in pieces of at most 1 GiB: 2.5
        // GiB is offered as 1, 1 and 0.5 GiB.
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr))
            fail("cannot write", path);
        p += written;
        left -= written;
    }
}

} // namespace

std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
    // Full sharing lets other programs go on writing, renaming or deleting the file while it is
    // read.
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid())
        fail("cannot open", path);
    if (::GetFileType(h.get()) != FILE_TYPE_DISK)
        throw std::runtime_error("'" + shown(path) + "' is not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info))
        fail("cannot read", path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw std::runtime_error("'" + shown(path) + "' is not a regular file");
    const std::string too_large = "'" + shown(path) + "' is larger than " + std::to_string(max_bytes) + " bytes";
    // The size comes in two 32-bit halves: a high part of 1 and a low part of 5 make 4294967301
    // bytes.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes)
        throw std::runtime_error(too_large);
    std::string text;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
            fail("cannot read", path);
        if (n == 0)
            break;
        // Since writers are not shut out, the size checked above may be outdated; the limit is
        // applied again to what was really read.
        if (text.size() + n > max_bytes)
            throw std::runtime_error(too_large);
        text.append(buf, n);
    }
    return text;
}

void copy_exclusive(const fs::path& from, const fs::path& to) {
    // CopyFileW with "fail if exists" never writes over an older copy.
    if (!::CopyFileW(from.c_str(), to.c_str(), TRUE))
        fail("cannot copy '" + shown(from) + "' to", to);
    // FlushFileBuffers needs a handle with write access, so the finished copy is opened again just
    // to be flushed.
    Handle h(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() || !::FlushFileBuffers(h.get())) {
        // Saved before the cleanup, which may set another error.
        const DWORD code = ::GetLastError();
        h.close();
        ::DeleteFileW(to.c_str());
        fail("cannot copy to", to, code);
    }
}

void move_exclusive(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        fail("cannot move '" + shown(from) + "' to", to);
}

void replace_file(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += L".tmp";
    Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid())
        fail("cannot open", tmp);
    try {
        write_all(h.get(), text, tmp);
        if (!::FlushFileBuffers(h.get()))
            fail("cannot flush", tmp);
    } catch (...) {
        // The handle was opened without sharing, so the temporary file cannot be deleted until it
        // is closed.
        h.close();
        ::DeleteFileW(tmp.c_str());
        throw;
    }
    // Closed explicitly, not by the destructor, for two reasons: a failure must still stop the
    // replacement, and the move below could not rename a file held open without sharing.
    if (!h.close()) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        fail("cannot close", tmp, code);
    }
    // Until this succeeds `path` still names the old file, so on failure only the temporary one
    // has to go.
    if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        fail("cannot replace", path, code);
    }
}

std::FILE* open_for_append(const fs::path& path) { return ::_wfopen(path.c_str(), L"ab"); }

} // namespace keyvane::platform
