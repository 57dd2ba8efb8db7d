// A State that changes every antenna of a switch of N antennas, from the server's write to the moment the
// window (a fake view, so that only the program's own work is timed) shows the new TX and RX antennas: the
// receiver's framing and parsing, the hand-over, and the GUI thread's model update, redraw of the deck's keys and
// info bar. N = 32, 1,000 and 10,000 on a 3 x 5 deck.
#include "bench_support.h"

#include "core/config_manager.h"
#include "core/controller/application_controller.h"
#include "support/fake_view.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"

#include <QCoreApplication>

#include <chrono>
#include <string>

namespace kb = keyvane::bench;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

json configuration(int n) {
    json antennas = json::array();
    for (int i = 0; i < n; ++i)
        antennas.push_back({{"Antenna", i + 1},
                            {"ShortName", "A" + std::to_string(i + 1)},
                            {"LongName", "Antenna " + std::to_string(i + 1)},
                            {"Row", i / 5},
                            {"Column", i % 5}});
    return {{"Message", "Configuration"}, {"Parameters", {{"Antennas", antennas}, {"Functions", json::array()}}}};
}

// Every antenna changes: all on RX and off TX, except the one that transmits.
json state(int n, int transmitting) {
    json antennas = json::array();
    for (int i = 0; i < n; ++i)
        antennas.push_back({{"Antenna", i + 1}, {"TX", i + 1 == transmitting ? 2 : 1}, {"RX", 2}});
    return {{"Message", "State"}, {"Parameters", {{"Antennas", antennas}}}};
}

json idle_state(int n) {
    json antennas = json::array();
    for (int i = 0; i < n; ++i)
        antennas.push_back({{"Antenna", i + 1}, {"TX", 1}, {"RX", 1}});
    return {{"Message", "State"}, {"Parameters", {{"Antennas", antennas}}}};
}

bool wait(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
}

void BM_StateChangingEveryAntenna(benchmark::State& bench) {
    const int n = static_cast<int>(bench.range(0));
    keyvane::test::TempDir dir;
    keyvane::test::TelquaTestServer server;
    keyvane::ConfigManager config(dir.path());
    config.load();
    config.set("app", "first_launch", false);
    config.set("zorva", "host", "127.0.0.1");
    config.set("zorva", "port", server.port());
    config.save();
    keyvane::test::FakeView view;
    keyvane::ApplicationController controller(config, view);
    controller.start();
    if (!server.wait_for_messages(1)) {
        bench.SkipWithError("no Hello");
        return;
    }
    server.send_message(configuration(n));
    const std::string idle = idle_state(n).dump();
    server.send(idle);
    if (!wait([&] { return view.info.live && view.info.tx_names.empty() && view.grids_built > 0; })) {
        bench.SkipWithError("no layout");
        return;
    }
    int round = 0;
    for (auto _ : bench) {
        const int transmitting = 1 + round++ % n;
        const std::string changed = state(n, transmitting).dump();
        const std::string expected = "A" + std::to_string(transmitting);
        const auto start = std::chrono::steady_clock::now();
        server.send(changed);
        if (!wait([&] { return view.info.tx_names.size() == 1 && view.info.tx_names[0] == expected; })) {
            bench.SkipWithError("State not shown");
            return;
        }
        bench.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bench.PauseTiming();
        server.send(idle);
        wait([&] { return view.info.tx_names.empty(); });
        bench.ResumeTiming();
    }
    bench.counters["antennas"] = n;
    controller.stop();
}
BENCHMARK(BM_StateChangingEveryAntenna)->Arg(32)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return kb::run(argc, argv); }
