/*
 * Answers the process queries through the Windows API: handle count, thread list and working set.
 * Counting threads and waiting for one to vanish share a single walk over a system snapshot.
 */
#include "support/process_counts.h"

#include <chrono>
#include <thread>

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

namespace keyvane::test {

namespace {
// The number of this process's threads (-1: they cannot be listed); `found`: whether `looking_for` is one of them.
int threads_of_this_process(DWORD looking_for, bool& found) {
    found = false;
    // A thread snapshot covers the whole system whatever process id is passed, so the loop filters
    // by owner.
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != self)
            continue;
        ++n;
        found = found || entry.th32ThreadID == looking_for;
    }
    ::CloseHandle(snapshot);
    return n;
}
} // namespace

int open_fd_count() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

int thread_count() {
    bool found = false;
    // Only the count matters here; the search result is dropped.
    return threads_of_this_process(0, found);
}

void settle_runtime_threads() {
    DWORD id = 0;
    std::thread([&id] { id = ::GetCurrentThreadId(); }).join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool listed = true;
    // The call refreshes `listed` before && tests it, so the order of the operands matters. A
    // failed listing (-1) ends the wait, as does the deadline.
    while (std::chrono::steady_clock::now() < deadline && threads_of_this_process(id, listed) >= 0 && listed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

long status_kib(const std::string& field) {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    // The API reports bytes, hence the division to KiB; field names other than these two give -1.
    if (field == "VmRSS")
        return static_cast<long>(counters.WorkingSetSize / 1024);
    if (field == "VmHWM")
        return static_cast<long>(counters.PeakWorkingSetSize / 1024);
    return -1;
}

bool reset_peak_rss() { return false; }

} // namespace keyvane::test
