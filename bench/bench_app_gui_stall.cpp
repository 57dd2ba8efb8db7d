// How long the GUI thread ever stops handling events while the server misbehaves: the whole program in one
// process (window offscreen, controller, loopback servers), with a 10 ms timer on the GUI thread whose late ticks
// are the stalls. Two servers: one whose port never answers (a switch powered off behind a router that drops the
// packets), and one that takes the connection, sends its layout and drops it again after a moment, over and over.
// KEYVANE_BENCH_STALL_SECONDS sets the length of each run (60 s by default).
#include "bench_support.h"

#include "core/config_manager.h"
#include "core/controller/application_controller.h"
#include "gui/main_window.h"
#include "gui/window_view.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kb = keyvane::bench;
using keyvane::test::NeverAcceptingServer;
using namespace std::chrono_literals;

namespace {

int run_seconds() {
    const char* value = std::getenv("KEYVANE_BENCH_STALL_SECONDS");
    const int seconds = value ? std::atoi(value) : 60;
    return seconds > 0 ? seconds : 60;
}

struct Stalls {
    double p99_ms = 0;
    double max_ms = 0;
    std::size_t ticks = 0;
};

// Runs the program against `port` for `seconds` while `server_side` plays the server on another thread.
template <class ServerSide>
Stalls measure(int port, int seconds, ServerSide server_side) {
    keyvane::test::TempDir dir;
    keyvane::ConfigManager config(dir.path());
    config.load();
    config.set("app", "first_launch", false);
    config.set("zorva", "host", "127.0.0.1");
    config.set("zorva", "port", port);
    config.save();
    keyvane::MainWindow window(config);
    window.show();
    keyvane::WindowView view(window);
    keyvane::ApplicationController controller(config, view);

    std::vector<double> late;
    QElapsedTimer clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double gap = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        late.push_back(std::max(0.0, gap - 10.0));
    });
    std::atomic<bool> running{true};
    std::thread server([&] { server_side(running); });
    controller.start();
    clock.start();
    ticker.start();
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    ticker.stop();
    controller.stop();
    running = false;
    server.join();

    Stalls stalls;
    stalls.ticks = late.size();
    if (!late.empty()) {
        std::sort(late.begin(), late.end());
        stalls.max_ms = late.back();
        stalls.p99_ms = late[static_cast<std::size_t>(0.99 * static_cast<double>(late.size() - 1))];
    }
    return stalls;
}

void report(benchmark::State& state, const Stalls& stalls, int seconds) {
    state.counters["p99_stall_ms"] = stalls.p99_ms;
    state.counters["max_stall_ms"] = stalls.max_ms;
    state.counters["ticks"] = static_cast<double>(stalls.ticks);
    state.counters["seconds"] = seconds;
}

void BM_GuiStallUnansweringServer(benchmark::State& state) {
    const int seconds = run_seconds();
    for (auto _ : state) {
        NeverAcceptingServer port;
        report(state, measure(port.port(), seconds, [](const std::atomic<bool>&) {}), seconds);
    }
}
BENCHMARK(BM_GuiStallUnansweringServer)->Iterations(1)->Unit(benchmark::kSecond);

void BM_GuiStallFlappingServer(benchmark::State& state) {
    const int seconds = run_seconds();
    for (auto _ : state) {
        keyvane::test::TelquaTestServer server;
        auto flap = [&server](const std::atomic<bool>& running) {
            int connection = 0;
            while (running) {
                if (!server.wait_for_client(connection + 1, 1s))
                    continue;
                ++connection;
                server.send_message(kb::configuration_message());
                for (int i = 0; running && i < 20; ++i) {
                    server.send_message(kb::state_message(i % 2));
                    std::this_thread::sleep_for(25ms);
                }
                server.close_connection();
            }
        };
        report(state, measure(server.port(), seconds, flap), seconds);
    }
}
BENCHMARK(BM_GuiStallFlappingServer)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int app_argc = 1;
    QApplication app(app_argc, argv);
    kb::init_logging();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
