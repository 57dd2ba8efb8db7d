/*
 * Reads the process's own /proc entries to count descriptors and threads and to read or reset
 * memory figures. Both counts come from the same directory walk.
 */
#include "support/process_counts.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/syscall.h>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace keyvane::test {

namespace {
int count_entries(const char* dir) {
    // The error code keeps the walk from throwing; an unreadable directory gives 0.
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}
} // namespace

int open_fd_count() { return count_entries("/proc/self/fd"); }

int thread_count() { return count_entries("/proc/self/task"); }

void settle_runtime_threads() {
    pid_t tid = 0;
    // The kernel's thread id is needed, as it names the entry under /proc/self/task.
    std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::filesystem::exists(task, ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matches only at the line's start; std::stol then skips the padding and stops before the
        // unit.
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // Pushes the write to the kernel now, so that a refusal shows in the stream state tested next.
    out.flush();
    return static_cast<bool>(out);
}

} // namespace keyvane::test
