// The start-up sequence after the command line, the configuration and logging are set up: the first-launch flow,
// the main window, the application controller, the event loop and the orderly stop. Called by main on the GUI
// thread, with the QApplication in existence; kept here rather than in main so that it can be driven in tests.
#pragma once

#include "core/config_manager.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QProcess;

namespace keyvane {

// The switch simulator started from the welcome: listens on 127.0.0.1 only, for this session; stopped (asked to
// end, then killed after a grace period) by stop() or when the object goes. GUI thread.
class LocalSimulator {
public:
    static constexpr const char* PROGRAM_NAME = "zorva-sim";
    static constexpr int PREFERRED_PORT = 12059;

    LocalSimulator();
    ~LocalSimulator();
    LocalSimulator(const LocalSimulator&) = delete;
    LocalSimulator& operator=(const LocalSimulator&) = delete;

    // The simulator beside this program, else on the PATH; nothing when there is none. A path set with
    // set_program (tests) comes first.
    static std::optional<std::filesystem::path> find_program();
    static void set_program(std::optional<std::filesystem::path> program);

    // Starts `program` on 127.0.0.1:12059, or on a free port when that one is taken, and waits (a few seconds
    // at most) until it says where it listens. The port, or nothing with `error` saying why.
    std::optional<int> start(const std::filesystem::path& program, std::string& error);
    bool running() const;
    void stop();

private:
    std::optional<int> _start_on(const std::filesystem::path& program, int port, std::string& error);
    std::unique_ptr<QProcess> process_;
};

// The welcome box and the first settings. True when the program is to go on, false when the user chose to quit.
// With a `simulator`, the welcome also offers to try the program with it.
bool handle_first_launch(ConfigManager& config_manager, LocalSimulator* simulator = nullptr);

// The first-launch flow when it is due, then the window, the controller and the event loop; the exit status.
// `lock_problem`, when not empty, says why the configuration directory could not be locked against a second copy;
// the window shows it. `before_first_window` runs once before the first window or box of the start (what every
// window needs, the application's icon among it); `before_window_text`, when given, is all the main window waits for
// before it measures its first text when no box came first, and `before_first_window` then runs once the main window
// has been drawn.
int run_application(ConfigManager& config_manager, const std::string& lock_problem = {},
                    const std::function<void()>& before_first_window = {},
                    const std::function<void()>& before_window_text = {});

// SIGINT, SIGTERM and SIGHUP (Ctrl+C and the closing of the console on Windows) close the program in order (as
// quitting from the menu does) instead of killing it; during the first-launch flow they count as quitting it.
void install_quit_on_signals();

// Whether one of those signals has arrived.
bool quit_requested();

} // namespace keyvane
