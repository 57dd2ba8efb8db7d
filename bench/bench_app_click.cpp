// An on-screen click through the whole program to the wire, against a bare X client's click to its socket, both on
// a virtual X server (Xvfb) of the benchmark's own and clicked the same way: the mouse moved onto the window, the
// first button pressed and, 20 ms later, released through the XTest extension, as xdotool does. Timed from just
// before the release is sent to the X server to the read at the loopback server that completes what the click
// sends: for the program (its real main window on the xcb platform, the controller, the server client over TCP)
// the Antenna command of a non-additive antenna's key, which goes out at the release; for the bare client
// (bench/bare_x_client.cpp: Xlib, one window, one socket) the byte it writes at the release. The two are clicked
// in turn in every round, so that both see the same load. Besides, when the key's widget got the release on the
// GUI thread (to_gui_*: the X server and Qt's event reader on the way), how long the GUI thread took from there
// until the click's receivers were done (gui_thread_*: the command written there or handed to the command thread,
// and the log lines after it), and from there to the read at the server (gui_to_wire_*). KEYVANE_BENCH_CLICK_ROUNDS
// rounds (default 400).
#include "bench_support.h"
#include "core/config_manager.h"
#include "core/controller/application_controller.h"
#include "gui/deck_button.h"
#include "gui/main_window.h"
#include "gui/window_view.h"
#include "support/simulated_streamdeck.h"
#include "telqua_peer.h"
#include "utils/tcp_socket.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: its macros (None, Bool, Status, ...) would clash with the names of the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace kb = keyvane::bench;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string BARE_CLIENT = std::string(KEYVANE_BINARY_DIR) + "/bench/bench_reference_bare_x_client";
constexpr int KEY = 0; // antenna 1, not additive: its click sends at the release
// Where the bare client's window goes: clear of the main window, on a screen of 1920 x 1080.
constexpr int BARE_X = 1600, BARE_Y = 800, BARE_SIZE = 200;

// The XTest calls, from the system's libXtst (loaded at run time: only its shared library is installed).
struct XTest {
    using Motion = int (*)(Display*, int screen, int x, int y, unsigned long delay);
    using Button = int (*)(Display*, unsigned int button, int is_press, unsigned long delay);
    Motion motion = nullptr;
    Button button = nullptr;

    bool load() {
        void* library = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        motion = reinterpret_cast<Motion>(::dlsym(library, "XTestFakeMotionEvent"));
        button = reinterpret_cast<Button>(::dlsym(library, "XTestFakeButtonEvent"));
        return motion && button;
    }
};

// A child process with its standard output read line by line; ended with SIGTERM when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_)
            std::fclose(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0 && out_; }
    // The next line of its output (without the newline); empty at its end.
    std::string read_line() {
        char buffer[256];
        if (!out_ || !std::fgets(buffer, sizeof buffer, out_))
            return {};
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }
    FILE* output() const { return out_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// Xvfb on a display number of its choosing (-displayfd), for this process only.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const std::string fd_text = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb",         "-displayfd", fd_text, "-screen", "0",
                                         "1920x1080x24", "-nolisten",  "tcp",   "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char buffer[32] = {};
        std::size_t got = 0;
        while (pid_ > 0 && got < sizeof buffer - 1) {
            const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (std::string_view(buffer, got).find('\n') != std::string_view::npos)
                break;
        }
        ::close(fds[0]);
        const std::string number(buffer, got);
        if (!number.empty() && number[0] >= '0' && number[0] <= '9')
            name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or empty when Xvfb could not be started.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Takes the bare client's connection and time-stamps every byte it reads.
class ByteSink {
public:
    ByteSink() {
        std::string error;
        if (!listener_.listen("127.0.0.1", 0, error)) {
            std::fprintf(stderr, "loopback listener: %s\n", error.c_str());
            std::abort();
        }
        thread_ = std::thread([this] { _run(); });
    }
    ~ByteSink() {
        stop_ = true;
        listener_.shutdown();
        {
            std::lock_guard lock(mutex_);
            std::string ignored;
            if (socket_)
                socket_->shutdown(ignored);
        }
        thread_.join();
    }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    int port() const { return listener_.port(); }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    std::optional<clock_type::time_point> wait_for(std::size_t index, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return times_.size() > index; }))
            return std::nullopt;
        return times_[index];
    }

private:
    void _run() {
        std::string error;
        std::optional<keyvane::TcpSocket> accepted;
        while (!stop_ && !accepted)
            accepted = listener_.accept(1s, error);
        if (!accepted)
            return;
        {
            std::lock_guard lock(mutex_);
            socket_.emplace(std::move(*accepted));
        }
        char buffer[256];
        while (!stop_) {
            std::size_t n = 0;
            if (socket_->receive(buffer, sizeof buffer, n, error) != keyvane::TcpSocket::ReceiveStatus::Data)
                break;
            const auto at = clock_type::now();
            {
                std::lock_guard lock(mutex_);
                times_.insert(times_.end(), n, at);
            }
            cv_.notify_all();
        }
    }

    keyvane::TcpListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<keyvane::TcpSocket> socket_;
    std::vector<clock_type::time_point> times_;
    std::thread thread_;
};

kb::json server_info() {
    return {{"Message", "Server"}, {"Parameters", {{"Rows", kb::ROWS}, {"Columns", kb::COLUMNS}, {"TXRX", true}}}};
}

// Runs `driver` on a thread of its own while the GUI thread runs an event loop; the loop ends with the driver. A
// loop of its own: the application's quit() would close the window too.
void with_event_loop(const std::function<void()>& driver) {
    QEventLoop loop;
    std::thread thread([&] {
        driver();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    thread.join();
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
    double median_us = 0, p99_us = 0, max_us = 0;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stats s;
    if (v.empty())
        return s;
    s.median_us = v[v.size() / 2];
    s.p99_us = v[std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1)];
    s.max_us = v.back();
    return s;
}

int rounds() {
    const char* env = std::getenv("KEYVANE_BENCH_CLICK_ROUNDS");
    return env ? std::max(1, std::atoi(env)) : 400;
}

// When the key's widget is handed the release of the mouse button, on the GUI thread.
class ReleaseClock : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            std::lock_guard lock(mutex_);
            last_ = clock_type::now();
        }
        return false;
    }
    // The key's click, once the program's own receivers of it (the command written or handed over) are done.
    void clicked() {
        {
            std::lock_guard lock(mutex_);
            clicked_ = clock_type::now();
        }
        done_.notify_all();
    }
    // The command can reach the server before the GUI thread is through the click's receivers (it is written
    // there, and the log lines follow), so the click's end is waited for a moment; otherwise a late one would be
    // taken for the next round's.
    std::pair<std::optional<clock_type::time_point>, std::optional<clock_type::time_point>> take() {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, 500ms, [&] { return clicked_.has_value(); });
        return {std::exchange(last_, std::nullopt), std::exchange(clicked_, std::nullopt)};
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<clock_type::time_point> last_;
    std::optional<clock_type::time_point> clicked_;
};

// The program with its window on the virtual display, connected to the loopback server; no deck attached.
class Program {
public:
    Program() : server_({server_info(), kb::configuration_message(), kb::state_message(0)}) {
        config_ = std::make_unique<keyvane::ConfigManager>(dir_.path());
        config_->load();
        config_->set("app", "first_launch", false);
        config_->set("zorva", "host", "127.0.0.1");
        config_->set("zorva", "port", server_.port());
        config_->set("deck", "virtual_deck_model", "xl");
        config_->save();
        window_ = std::make_unique<keyvane::MainWindow>(*config_);
        window_->show();
        view_ = std::make_unique<keyvane::WindowView>(*window_);
        controller_ = std::make_unique<keyvane::ApplicationController>(*config_, *view_);
        controller_->start();
        with_event_loop([&] {
            ready_ = server_.wait_for_greeting(10s);
            // The layout and the State are shown and the keys live well within this.
            std::this_thread::sleep_for(1500ms);
        });
        if (auto* key = window_->findChild<QPushButton*>(QStringLiteral("deck_button_%1").arg(KEY))) {
            const QPoint centre = key->mapToGlobal(key->rect().center());
            key_x_ = centre.x();
            key_y_ = centre.y();
            key->installEventFilter(&release_clock_);
            // Connected after the window's own receiver, so called after it.
            if (auto* button = qobject_cast<keyvane::DeckButton*>(key))
                QObject::connect(button, &keyvane::DeckButton::single_clicked, [this] { release_clock_.clicked(); });
        } else {
            ready_ = false;
        }
    }

    ~Program() {
        controller_->stop();
        controller_.reset();
        window_.reset();
    }

    bool ready() const { return ready_; }
    kb::TelquaPeer& server() { return server_; }
    int key_x() const { return key_x_; }
    int key_y() const { return key_y_; }
    ReleaseClock& release_clock() { return release_clock_; }

private:
    keyvane::test::TempDir dir_;
    keyvane::test::ScopedSimulatedDecks no_decks_; // the device layer sees no deck, and no real one is looked for
    kb::TelquaPeer server_;
    std::unique_ptr<keyvane::ConfigManager> config_;
    std::unique_ptr<keyvane::MainWindow> window_;
    std::unique_ptr<keyvane::WindowView> view_;
    std::unique_ptr<keyvane::ApplicationController> controller_;
    bool ready_ = false;
    int key_x_ = 0, key_y_ = 0;
    ReleaseClock release_clock_;
};

Program* program = nullptr;

// A click at (x, y): the pointer moved there, the button pressed, held 20 ms and released. The moment just before
// the release is sent.
clock_type::time_point click(Display* display, const XTest& xtest, int x, int y) {
    xtest.motion(display, -1, x, y, 0);
    XFlush(display);
    std::this_thread::sleep_for(30ms);
    xtest.button(display, 1, True, 0);
    XFlush(display);
    std::this_thread::sleep_for(20ms);
    const auto at = clock_type::now();
    xtest.button(display, 1, False, 0);
    XFlush(display);
    return at;
}

void BM_ClickToWire(benchmark::State& state) {
    XTest xtest;
    if (!xtest.load()) {
        state.SkipWithError("libXtst.so.6 (the XTest extension's library) cannot be loaded");
        return;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("the virtual display cannot be opened");
        return;
    }
    ByteSink sink;
    ChildProcess bare({BARE_CLIENT, std::to_string(sink.port()), std::to_string(BARE_X), std::to_string(BARE_Y),
                       std::to_string(BARE_SIZE), std::to_string(BARE_SIZE)});
    if (!bare.running() || bare.read_line() != "ready") {
        XCloseDisplay(display);
        state.SkipWithError("the bare X client did not start");
        return;
    }
    for (auto _ : state) {
        std::vector<double> ours, reference, to_gui, on_gui, gui_to_wire;
        std::string failure;
        const auto from = clock_type::now();
        with_event_loop([&] {
            const int n = rounds();
            for (int round = 0; round < n && failure.empty(); ++round) {
                // Two spots 10 px apart in turn: successive presses on one spot would make a double click.
                const int shift = round % 2 == 0 ? -5 : 5;
                const std::size_t before = program->server().received_count();
                const auto released = click(display, xtest, program->key_x() + shift, program->key_y());
                const auto command = program->server().wait_for_message(before, 2s);
                if (!command || command->message.value("Message", "") != "Antenna") {

                    failure = "a click on the window's key sent no Antenna command";
                    break;
                }
                ours.push_back(micros(command->at - released));
                const auto [seen, handed_over] = program->release_clock().take();
                if (seen && handed_over) {
                    to_gui.push_back(micros(*seen - released));
                    on_gui.push_back(micros(*handed_over - *seen));
                    gui_to_wire.push_back(micros(command->at - *seen));
                }

                const std::size_t bytes = sink.count();
                const auto bare_released =
                    click(display, xtest, BARE_X + BARE_SIZE / 2 + shift, BARE_Y + BARE_SIZE / 2);
                const auto byte = sink.wait_for(bytes, 2s);
                if (!byte) {
                    failure = "a click on the bare client's window wrote nothing";
                    break;
                }
                reference.push_back(micros(*byte - bare_released));
            }
        });
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        const Stats s = stats_of(ours), r = stats_of(reference), g = stats_of(to_gui), h = stats_of(on_gui),
                    w = stats_of(gui_to_wire);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - from).count());
        state.counters["median_us"] = s.median_us;
        state.counters["p99_us"] = s.p99_us;
        state.counters["max_us"] = s.max_us;
        state.counters["reference_median_us"] = r.median_us;
        state.counters["reference_p99_us"] = r.p99_us;
        state.counters["reference_max_us"] = r.max_us;
        state.counters["to_gui_median_us"] = g.median_us;
        state.counters["to_gui_p99_us"] = g.p99_us;
        state.counters["gui_thread_median_us"] = h.median_us;
        state.counters["gui_thread_p99_us"] = h.p99_us;
        state.counters["gui_to_wire_median_us"] = w.median_us;
        state.counters["gui_to_wire_p99_us"] = w.p99_us;
        state.counters["rounds"] = static_cast<double>(ours.size());
    }
    XCloseDisplay(display);
}
BENCHMARK(BM_ClickToWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    VirtualDisplay xvfb;
    if (xvfb.name().empty()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int app_argc = 1; // the benchmark's options are not Qt's
    QApplication app(app_argc, argv);
    kb::init_logging();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Program running;
    if (!running.ready()) {
        std::fprintf(stderr, "the program did not connect and show its keys\n");
        return 1;
    }
    program = &running;
    benchmark::RunSpecifiedBenchmarks();
    program = nullptr;
    benchmark::Shutdown();
    return 0;
}
