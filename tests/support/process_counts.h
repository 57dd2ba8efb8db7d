// What the test process holds right now, from /proc/self (Linux): open file descriptors, threads, and resident
// memory, for the fault tests that check that nothing is leaked or grows without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace keyvane::test {

inline int count_entries(const char* dir) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Open file descriptors (the one that lists them included, the same each time).
inline int open_fd_count() { return count_entries("/proc/self/fd"); }

inline int thread_count() { return count_entries("/proc/self/task"); }

// Starts and ends one thread, so that a sanitizer runtime that adds a helper thread of its own with the first thread
// (ThreadSanitizer does) has done so before a test takes its count; returns once that thread has left
// /proc/self/task (a joined thread may still be listed for a moment).
inline void settle_runtime_threads() {
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::filesystem::exists(task, ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 when it cannot be read.
inline long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Makes VmHWM start again from the current resident size; false where the kernel does not allow it.
inline bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Whether the build runs under a sanitizer whose shadow memory and quarantine make resident sizes meaningless.
constexpr bool memory_is_instrumented() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace keyvane::test
