// End to end: the keyvane program against the zorva-sim program on loopback, as the demo runs them, on the offscreen
// platform. Both are real processes; what they did is read from their logs.

#include "core/zorva_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keyvane::test::read_file;
using keyvane::test::TempDir;

// Generous: the suite runs on loaded two-core machines.
constexpr auto START_TIMEOUT = 30s;
constexpr auto EVENT_TIMEOUT = 15s;

// A program started with its standard output and error going to one log file. It is killed when the object goes
// and still runs.
class ChildProcess {
public:
    ChildProcess(const fs::path& program, const std::vector<std::string>& args, const fs::path& log,
                 const std::map<std::string, std::string>& env)
        : log_(log) {
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos)
                merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env)
            merged[k] = v;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : merged)
            env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
            pid_ = -1;
        }
    }
    ~ChildProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait_exit(5s);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() {
        if (pid_ <= 0 || status_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return !status_;
    }
    void signal(int sig) {
        if (running())
            ::kill(pid_, sig);
    }
    // The wait status once the process has ended, or nothing after the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        running();
        return status_;
    }
    std::string log() const { return read_file(log_); }
    // Waits until the log holds `fragment` after `from` (a position in the log); stops early when the process ends.
    bool wait_for(const std::string& fragment, std::chrono::milliseconds timeout, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const bool alive = running();
            const std::string text = log();
            if (text.size() > from && text.find(fragment, from) != std::string::npos)
                return true;
            if (!alive || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(25ms);
        }
    }
    const fs::path& log_path() const { return log_; }

private:
    fs::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string describe(const std::optional<int>& status) {
    if (!status)
        return "still running";
    if (WIFEXITED(*status))
        return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return std::string("killed by signal ") + strsignal(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

bool ended_cleanly(const std::optional<int>& status) { return status && WIFEXITED(*status) && !WEXITSTATUS(*status); }

TEST(DemoEndToEnd, KeyvaneWorksTheSimulatedSwitch) {
    const fs::path keyvane = fs::path(KEYVANE_BINARY_DIR) / "keyvane";
    const fs::path simulator = fs::path(KEYVANE_BINARY_DIR) / "zorva-sim";
    ASSERT_TRUE(fs::exists(keyvane)) << keyvane;
    ASSERT_TRUE(fs::exists(simulator)) << simulator;
    TempDir dir;

    // The simulator with the shipped demo layout, on a free loopback port.
    ChildProcess sim(simulator, {"--listen", "127.0.0.1:0"}, dir / "zorva-sim.log", {});
    ASSERT_TRUE(sim.wait_for("Listening on 127.0.0.1:", START_TIMEOUT)) << sim.log();
    std::smatch match;
    const std::string sim_start = sim.log();
    ASSERT_TRUE(std::regex_search(sim_start, match, std::regex("Listening on 127\\.0\\.0\\.1:([0-9]+)"))) << sim_start;
    const int port = std::stoi(match[1]);

    // A configuration directory of its own: first launch done, the simulator as server, everything logged.
    const fs::path config_dir = dir / "config";
    fs::create_directories(config_dir);
    nlohmann::ordered_json config{
        {"app", {{"first_launch", false}}},
        {"zorva", {{"host", "127.0.0.1"}, {"port", port}, {"station", 1}, {"radio", 2}}},
        {"logging", {{"level", "DEBUG"}, {"console", true}, {"file", false}}},
    };
    keyvane::test::write_file(config_dir / "config.json", config.dump(2));
    ChildProcess program(keyvane, {"--config-dir", config_dir.string()}, dir / "keyvane.log",
                         {{"QT_QPA_PLATFORM", "offscreen"}, {"HOME", dir.path().string()}});

    const std::string connected = "✓ Connected to ZORVA: 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(program.wait_for(connected, START_TIMEOUT))
        << "keyvane did not connect (" << describe(program.wait_exit(0ms)) << "):\n"
        << program.log();

    // The simulator saw the program's Hello with the grid of the standard virtual deck; the program loaded the
    // layout and drew every key.
    EXPECT_TRUE(sim.wait_for("Client 1 Hello from 'Keyvane': station 1, radio 2, grid 3x5", EVENT_TIMEOUT))
        << sim.log();
    ASSERT_TRUE(program.wait_for("Configuration loaded: 7 antennas, 2 functions, 9 mapped to deck", EVENT_TIMEOUT))
        << program.log();
    const std::size_t loaded_at = program.log().find("Configuration loaded: 7 antennas");
    EXPECT_TRUE(program.wait_for("✓ All displays updated", EVENT_TIMEOUT, loaded_at)) << program.log();
    EXPECT_TRUE(program.wait_for("Frequency range: 14000-14350 kHz", EVENT_TIMEOUT)) << program.log();

    // A second station switches the Dipole; the switch tells the program, which applies the State.
    {
        auto other = keyvane::ZORVAClient::create("127.0.0.1", port, 1, 3, 3, 5, "e2e station");
        ASSERT_TRUE(other->connect());
        ASSERT_TRUE(sim.wait_for("Client 2 Hello from 'e2e station'", EVENT_TIMEOUT)) << sim.log();
        const std::size_t before = program.log().size();
        other->send_antenna_command(2, 1, 1);
        EXPECT_TRUE(sim.wait_for(
            "Client 2 (e2e station): Antenna 2 'Dipole': TX exclusive, RX exclusive -> TX Dipole, RX Dipole",
            EVENT_TIMEOUT))
            << sim.log();
        EXPECT_TRUE(program.wait_for("State changed: antenna 1 -> TX=1, RX=1", EVENT_TIMEOUT, before)) << program.log();
        EXPECT_TRUE(program.wait_for("State changed: antenna 2 -> TX=2, RX=2", EVENT_TIMEOUT, before)) << program.log();
        EXPECT_TRUE(program.wait_for("State updated for 2 item(s)", EVENT_TIMEOUT, before)) << program.log();
        other->disconnect();
    }

    // Both end cleanly when asked: the program closes its connection, the simulator sees it go.
    program.signal(SIGTERM);
    const auto program_status = program.wait_exit(EVENT_TIMEOUT);
    EXPECT_TRUE(ended_cleanly(program_status)) << describe(program_status) << "\n" << program.log();
    EXPECT_TRUE(sim.wait_for("Client 1 (Keyvane) disconnected", EVENT_TIMEOUT)) << sim.log();
    sim.signal(SIGTERM);
    const auto sim_status = sim.wait_exit(EVENT_TIMEOUT);
    EXPECT_TRUE(ended_cleanly(sim_status)) << describe(sim_status) << "\n" << sim.log();
    EXPECT_NE(sim.log().find("Simulator stopped"), std::string::npos) << sim.log();
    EXPECT_EQ(sim.log().find("ERROR"), std::string::npos) << sim.log();
}

} // namespace
