// The program as a user starts it: the built `keyvane` executable on the offscreen platform with a configuration
// directory of its own (no first launch, the "xl" virtual deck, INFO logging to the console and the log file),
// connected to a loopback server that answers its Hello with a Server, a 32-item Configuration and a State
// message. No physical deck is attached. Figures:
//   - start-up: from just before the process is spawned to the line "=== Entering event loop ===" on its console
//     (logged after the window is shown and the controller has started, right before the event loop runs);
//   - resident memory (VmRSS) once the first full refresh is done (the State after the Configuration has been
//     handled, which is logged after the refresh);
//   - idle: CPU time (user + system, all threads) used in KEYVANE_BENCH_IDLE_SECONDS (default 60) while connected
//     and nothing happens, as a share of one core;
//   - start to first paint: from just before the process is spawned to the line "Main window drawn" (logged once
//     the window's first paint is through), against a bare QApplication with an empty QWidget started the same way
//     (bench_reference_bare_window, its line "drawn"), the two started in turn in the same run.
#include "bench_support.h"
#include "core/config_manager.h"
#include "telqua_peer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace kb = keyvane::bench;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string PROGRAM = std::string(KEYVANE_BINARY_DIR) + "/keyvane";
const std::string BARE_WINDOW = std::string(KEYVANE_BINARY_DIR) + "/bench/bench_reference_bare_window";
constexpr const char* DRAWN_LINE = "Main window drawn";
constexpr const char* READY_LINE = "=== Entering event loop ===";
constexpr const char* REFRESHED_LINE = "State updated for";

std::vector<kb::json> greeting() {
    const kb::json server = {{"Message", "Server"}, {"Parameters", {{"Rows", kb::ROWS}, {"Columns", kb::COLUMNS}}}};
    return {server, kb::configuration_message(), kb::state_message(1)};
}

// One run of the program, its console read by a thread of our own; stopped with SIGTERM when the run ends.
class Child {
public:
    // `program` is keyvane (given its own configuration directory) or the bare reference window.
    Child(const keyvane::test::TempDir& dir, int port, const std::string& program_path = PROGRAM) {
        auto config = keyvane::ConfigManager::DEFAULT_CONFIG;
        config["app"]["first_launch"] = false;
        config["zorva"]["host"] = "127.0.0.1";
        config["zorva"]["port"] = port;
        config["deck"]["virtual_deck_model"] = "xl";
        std::ofstream(dir / "config.json") << config.dump(2);

        int fds[2];
        if (::pipe(fds) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);

        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0)
                env_text.push_back(entry);
        }
        env_text.push_back("HOME=" + dir.path().string());
        env_text.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string config_dir = dir.path().string();
        std::string program = program_path;
        std::string option = "--config-dir";
        char* argv[] = {program.data(), option.data(), config_dir.data(), nullptr};
        if (program_path != PROGRAM)
            argv[1] = nullptr;

        started_ = clock_type::now();
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { _read(); });
    }

    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // The program closes in order on SIGTERM; one that hangs is killed after 10 s.
            std::thread watchdog([this] {
                std::unique_lock lock(mutex_);
                if (!cv_.wait_for(lock, 10s, [&] { return exited_; }))
                    ::kill(pid_, SIGKILL);
            });
            int status = 0;
            ::waitpid(pid_, &status, 0);
            {
                std::lock_guard lock(mutex_);
                exited_ = true;
            }
            cv_.notify_all();
            watchdog.join();
        }
        reader_.join(); // the pipe ends with the process
        ::close(fd_);
    }

    bool running() const { return pid_ > 0; }
    clock_type::time_point started() const { return started_; }
    pid_t pid() const { return pid_; }

    // When the first console line containing `fragment` was read.
    std::optional<clock_type::time_point> wait_for_line(const std::string& fragment, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<clock_type::time_point> at;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& [time, line] : lines_)
                if (line.find(fragment) != std::string::npos) {
                    at = time;
                    return true;
                }
            return closed_;
        });
        return at;
    }

    std::string console() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& entry : lines_)
            text += entry.second + "\n";
        return text;
    }

private:
    void _read() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            const auto at = clock_type::now();
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            {
                std::lock_guard lock(mutex_);
                while ((end = pending.find('\n')) != std::string::npos) {
                    lines_.emplace_back(at, pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            cv_.notify_all();
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    clock_type::time_point started_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<clock_type::time_point, std::string>> lines_;
    bool closed_ = false;
    bool exited_ = false;
    std::thread reader_;
};

// From /proc: resident memory in MB.
double resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0; // kB
    return -1;
}

// CPU time of every thread of the process, from its process CPU-time clock (nanosecond resolution); -1 when the
// clock is not available. /proc/<pid>/stat would count only whole clock ticks of 10 ms.
double cpu_seconds(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        return -1;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One start per iteration: start-up time as the iteration's time, resident memory after the first refresh.
void BM_StartUpAndMemory(benchmark::State& state) {
    std::vector<double> startups, memory;
    for (auto _ : state) {
        keyvane::test::TempDir dir;
        kb::TelquaPeer server(greeting());
        Child child(dir, server.port());
        const auto ready = child.wait_for_line(READY_LINE, 30s);
        const auto refreshed = ready ? child.wait_for_line(REFRESHED_LINE, 30s) : std::nullopt;
        if (!child.running() || !ready || !refreshed) {
            state.SkipWithError(("the program did not start and refresh; its console:\n" + child.console()).c_str());
            return;
        }
        const double seconds = std::chrono::duration<double>(*ready - child.started()).count();
        state.SetIterationTime(seconds);
        startups.push_back(seconds * 1000.0);
        memory.push_back(resident_mb(child.pid()));
    }
    state.counters["startup_median_ms"] = median(startups);
    state.counters["startup_max_ms"] = *std::max_element(startups.begin(), startups.end());
    state.counters["rss_median_mb"] = median(memory);
    state.counters["rss_max_mb"] = *std::max_element(memory.begin(), memory.end());
}
BENCHMARK(BM_StartUpAndMemory)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Start to first paint, the program and the bare window in turn; the iteration's time is the program's.
void BM_StartToFirstPaint(benchmark::State& state) {
    std::vector<double> ours, bare;
    for (auto _ : state) {
        {
            keyvane::test::TempDir dir;
            Child child(dir, 1, BARE_WINDOW);
            const auto drawn = child.wait_for_line("drawn", 30s);
            if (!child.running() || !drawn) {
                state.SkipWithError(("the bare window did not draw; its console:\n" + child.console()).c_str());
                return;
            }
            bare.push_back(std::chrono::duration<double>(*drawn - child.started()).count() * 1000.0);
        }
        keyvane::test::TempDir dir;
        kb::TelquaPeer server(greeting());
        Child child(dir, server.port());
        const auto drawn = child.wait_for_line(DRAWN_LINE, 30s);
        if (!child.running() || !drawn) {
            state.SkipWithError(("the program did not draw its window; its console:\n" + child.console()).c_str());
            return;
        }
        const double seconds = std::chrono::duration<double>(*drawn - child.started()).count();
        state.SetIterationTime(seconds);
        ours.push_back(seconds * 1000.0);
    }
    state.counters["first_paint_median_ms"] = median(ours);
    state.counters["first_paint_max_ms"] = *std::max_element(ours.begin(), ours.end());
    state.counters["bare_median_ms"] = median(bare);
    state.counters["bare_max_ms"] = *std::max_element(bare.begin(), bare.end());
    state.counters["ratio"] = median(ours) / median(bare);
}
BENCHMARK(BM_StartToFirstPaint)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
    const char* env = std::getenv("KEYVANE_BENCH_IDLE_SECONDS");
    const int idle_seconds = env ? std::max(1, std::atoi(env)) : 60;
    for (auto _ : state) {
        keyvane::test::TempDir dir;
        kb::TelquaPeer server(greeting());
        Child child(dir, server.port());
        if (!child.wait_for_line(REFRESHED_LINE, 30s)) {
            state.SkipWithError(("the program did not start and refresh; its console:\n" + child.console()).c_str());
            return;
        }
        // Measured from a quiet start: the first seconds after the refresh are left out.
        std::this_thread::sleep_for(2s);
        const double before = cpu_seconds(child.pid());
        const auto from = clock_type::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const double after = cpu_seconds(child.pid());
        if (before < 0 || after < 0) {
            state.SkipWithError("the program's CPU clock cannot be read");
            return;
        }
        const double used = after - before;
        const double elapsed = std::chrono::duration<double>(clock_type::now() - from).count();
        state.SetIterationTime(elapsed);
        state.counters["idle_cpu_percent"] = 100.0 * used / elapsed;
        state.counters["idle_cpu_ms"] = used * 1000.0;
        state.counters["idle_seconds"] = elapsed;
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    // No GUI application here: the program under test is another process.
    kb::init_logging();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
