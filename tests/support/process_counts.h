// What the test process holds right now: open descriptors or handles, threads, and resident memory, for the fault
// tests that check that nothing is leaked or grows without bound. One implementation per system
// (process_counts_posix.cpp reads /proc/self on Linux; process_counts_windows.cpp asks the Windows API).
#pragma once

#include <string>

namespace keyvane::test {

// Open file descriptors (the one that lists them included, the same each time); on Windows the process's handles,
// which include its sockets.
int open_fd_count();

int thread_count();

// Starts and ends one thread, so that a sanitizer runtime that adds a helper thread of its own with the first thread
// (ThreadSanitizer does) has done so before a test takes its count; returns once that thread is no longer listed
// among the process's threads (a joined thread may still be listed for a moment).
void settle_runtime_threads();

// Resident memory in KiB: "VmRSS" now, "VmHWM" the peak (the fields of Linux's /proc/self/status; Windows: the
// working set and its peak); -1 when it cannot be read.
long status_kib(const std::string& field);

// Makes the peak start again from the current resident size; false where the system does not allow it (Windows
// keeps its peak working set for the life of the process).
bool reset_peak_rss();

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
