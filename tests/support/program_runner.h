// The keyvane executable as a child process of a test, offscreen with a HOME of the test's choosing, its standard
// error (the console log) in a file. Killed at the end of the test if it is still running. `environment` changes
// the child's environment further: a variable with a value is set, one without is removed.
#pragma once

#include "support/temp_dir.h"
#include "support/wait.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace keyvane::test {

class ProgramRunner {
public:
    ProgramRunner(const std::vector<std::string>& args, const std::filesystem::path& home,
                  const std::filesystem::path& err_path,
                  std::map<std::string, std::optional<std::string>> environment = {})
        : err_path_(err_path) {
        environment.try_emplace("HOME", home.string());
        environment.try_emplace("QT_QPA_PLATFORM", "offscreen");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!environment.count(entry.substr(0, entry.find('='))))
                env.push_back(entry);
        }
        for (const auto& [name, value] : environment)
            if (value)
                env.push_back(name + "=" + *value);
        std::vector<std::string> argv_strings{KEYVANE_BINARY_DIR "/keyvane"};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_strings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = ::open("/dev/null", O_RDWR);
            if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ProgramRunner() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(err_path_); }
    bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
    // Waits for a log line while the program keeps running; false when it ends first or the deadline passes.
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return wait_until([&] { return logged(line) || !running(); }, timeout) && running() && logged(line);
    }
    bool running() {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            ended_ = true;
        return !ended_;
    }
    // SIGTERM (or `signal`), then the exit status once it has ended within `timeout` (-1: it did not end, or not
    // by itself: killed by the signal).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(60), int signal = SIGTERM) {
        ::kill(pid_, signal);
        if (!wait_until([&] { return !running(); }, timeout))
            return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // The resident memory of the running program in MiB, from /proc; 0 when it cannot be read.
    double resident_mib() const {
        const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0.0 : std::stod(status.substr(at + 6)) / 1024.0;
    }

private:
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

} // namespace keyvane::test
