// End-to-end latencies of the whole program in one process: the real main window (offscreen), the controller, the
// server client over real TCP on the loopback interface to a loopback server, and the device layer driving a
// simulated Stream Deck XL (4 x 8 keys of 96 px) with the 32-item switch of the other benchmarks.
//   - State to last report: from just before the server writes a State message that changes one antenna to the
//     moment the device layer hands the last HID report of that key's new image to the device;
//   - release to wire: from the key-release input report of a non-additive antenna's single click (the command
//     goes out at the release; no gesture delay is involved) to the read at the server that completes the command,
//     split at the moment the deck's reading thread got the report (to_reader_*: its wake-up; reader_to_wire_*: the
//     command's writing, on that thread or after a hand-over to the command thread, and the loopback to the server);
//   - idle with the deck: wake-ups per second and CPU of the whole program while nothing happens.
// KEYVANE_BENCH_ROUNDS rounds each (default 1000); median, 99th percentile and maximum are reported. The GUI
// thread runs the Qt event loop while a driver thread of the benchmark plays server and user.
#include "bench_support.h"
#include "core/config_manager.h"
#include "core/controller/application_controller.h"
#include "gui/main_window.h"
#include "gui/window_view.h"
#include "support/simulated_streamdeck.h"
#include "telqua_peer.h"

#include <QApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace kb = keyvane::bench;
namespace sd = keyvane::streamdeck;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t XL = 0x006C;
constexpr int KEY = 0;     // antenna 1, not additive
constexpr int ANTENNA = 1; // on KEY

// The moments at which the device layer began writing the last report of a key image.
class ReportClock {
public:
    void record(clock_type::time_point at) {
        {
            std::lock_guard lock(mutex_);
            times_.push_back(at);
        }
        cv_.notify_all();
    }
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
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<clock_type::time_point> times_;
};

// When the deck's reading thread last got an input report from the device (steady clock ticks).
std::atomic<clock_type::rep> last_input_read{0};

// Passes everything to the simulated deck and notes the last report of each gen-2 image (report 0x02, command
// 0x07, "last page" flag set).
class TimingConnection : public sd::HidConnection {
public:
    TimingConnection(std::unique_ptr<sd::HidConnection> inner, ReportClock& clock)
        : inner_(std::move(inner)), clock_(clock) {}
    void write(const uint8_t* data, std::size_t length) override {
        const auto at = clock_type::now();
        inner_->write(data, length);
        if (length > 3 && data[0] == 0x02 && data[1] == 0x07 && data[3] == 0x01)
            clock_.record(at);
    }
    std::size_t read(uint8_t* buffer, std::size_t capacity, int timeout_ms) override {
        const std::size_t n = inner_->read(buffer, capacity, timeout_ms);
        if (n > 0)
            last_input_read.store(clock_type::now().time_since_epoch().count());
        return n;
    }
    // The reading thread sleeps until a report comes when the device's reads can be woken, as it would without
    // this wrapper.
    bool read_wakeable() const override { return inner_->read_wakeable(); }
    void wake_reader() override { inner_->wake_reader(); }
    void send_feature_report(const uint8_t* data, std::size_t length) override {
        inner_->send_feature_report(data, length);
    }
    std::size_t get_feature_report(uint8_t* buffer, std::size_t length) override {
        return inner_->get_feature_report(buffer, length);
    }

private:
    std::unique_ptr<sd::HidConnection> inner_;
    ReportClock& clock_;
};

class TimingBackend : public sd::HidBackend {
public:
    TimingBackend(std::shared_ptr<sd::HidBackend> inner, ReportClock& clock)
        : inner_(std::move(inner)), clock_(clock) {}
    std::vector<sd::HidDeviceInfo> enumerate(uint16_t vendor_id) override { return inner_->enumerate(vendor_id); }
    std::unique_ptr<sd::HidConnection> open(const sd::HidDeviceInfo& device) override {
        return std::make_unique<TimingConnection>(inner_->open(device), clock_);
    }

private:
    std::shared_ptr<sd::HidBackend> inner_;
    ReportClock& clock_;
};

kb::json server_info() {
    return {{"Message", "Server"}, {"Parameters", {{"Rows", kb::ROWS}, {"Columns", kb::COLUMNS}, {"TXRX", true}}}};
}

// Antenna 1 selected for TX and RX (phase 1) or only available (phase 0); nothing else changes.
std::string antenna_state(int phase) {
    const int value = phase ? 2 : 1;
    return keyvane::write_message(
        {{"Message", "State"},
         {"Parameters", {{"Antennas", kb::json::array({{{"Antenna", ANTENNA}, {"TX", value}, {"RX", value}}})}}}});
}

// Runs `driver` on a thread of its own while the GUI thread runs the event loop; the loop ends with the driver.
void with_event_loop(const std::function<void()>& driver) {
    std::thread thread([&] {
        driver();
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QApplication::exec();
    thread.join();
}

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
    const char* env = std::getenv("KEYVANE_BENCH_ROUNDS");
    return env ? std::max(1, std::atoi(env)) : 1000;
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The program with its window, controller, server and deck, started once for all benchmarks.
class Program {
public:
    Program() : server_({server_info(), kb::configuration_message(), kb::state_message(0)}) {
        deck_ = &sim_.add_deck(XL, "CL26L3A00447");
        sd::install_backend(std::make_shared<TimingBackend>(sim_.shared_backend(), reports_));
        config_ = std::make_unique<keyvane::ConfigManager>(dir_.path());
        config_->load();
        config_->set("app", "first_launch", false);
        config_->set("zorva", "host", "127.0.0.1");
        config_->set("zorva", "port", server_.port());
        config_->save();
        window_ = std::make_unique<keyvane::MainWindow>(*config_);
        window_->show();
        view_ = std::make_unique<keyvane::WindowView>(*window_);
        controller_ = std::make_unique<keyvane::ApplicationController>(*config_, *view_);
        controller_->start();
        // The greeting's Configuration draws all 32 keys.
        with_event_loop([&] {
            ready_ = server_.wait_for_greeting(10s) && reports_.wait_for(31, 10s).has_value();
            // The greeting's State redraws keys too; the rounds start once that is over.
            std::this_thread::sleep_for(1s);
        });
    }

    ~Program() {
        controller_->stop();
        controller_.reset();
        window_.reset();
    }

    bool ready() const { return ready_; }
    kb::TelquaPeer& server() { return server_; }
    keyvane::test::SimulatedDeck& deck() { return *deck_; }
    ReportClock& reports() { return reports_; }

private:
    keyvane::test::TempDir dir_;
    keyvane::test::ScopedSimulatedDecks sim_;
    keyvane::test::SimulatedDeck* deck_ = nullptr;
    ReportClock reports_;
    kb::TelquaPeer server_;
    std::unique_ptr<keyvane::ConfigManager> config_;
    std::unique_ptr<keyvane::MainWindow> window_;
    std::unique_ptr<keyvane::WindowView> view_;
    std::unique_ptr<keyvane::ApplicationController> controller_;
    bool ready_ = false;
};

Program* program = nullptr;

void report(benchmark::State& state, const std::vector<double>& latencies, double total_seconds) {
    const Stats s = stats_of(latencies);
    state.SetIterationTime(total_seconds);
    state.counters["median_us"] = s.median_us;
    state.counters["p99_us"] = s.p99_us;
    state.counters["max_us"] = s.max_us;
    state.counters["rounds"] = static_cast<double>(latencies.size());
}

void BM_StateToLastReport(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> latencies;
        bool failed = false;
        const auto from = clock_type::now();
        with_event_loop([&] {
            const int n = rounds();
            for (int round = 0; round < n; ++round) {
                const std::size_t before = program->reports().count();
                const auto sent = program->server().send(antenna_state(round % 2 == 0 ? 1 : 0));
                const auto shown = sent ? program->reports().wait_for(before, 2s) : std::nullopt;
                if (!shown) {
                    failed = true;
                    return;
                }
                latencies.push_back(micros(*shown - *sent));
                // Lets the rest of the update (on-screen key, info bar) finish before the next message.
                std::this_thread::sleep_for(5ms);
            }
        });
        if (failed) {
            state.SkipWithError("a State did not reach the deck");
            return;
        }
        report(state, latencies, std::chrono::duration<double>(clock_type::now() - from).count());
    }
}
BENCHMARK(BM_StateToLastReport)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ReleaseToWire(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> latencies, to_reader, from_reader;
        bool failed = false;
        std::string failure;
        const auto from = clock_type::now();
        with_event_loop([&] {
            const int n = rounds();
            for (int round = 0; round < n; ++round) {
                const std::size_t before = program->server().received_count();
                program->deck().press(KEY);
                // Held briefly, as a finger does; the release is what is timed.
                std::this_thread::sleep_for(20ms);
                const auto released = clock_type::now();
                program->deck().release(KEY);
                const auto command = program->server().wait_for_message(before, 2s);
                if (!command || command->message.value("Message", "") != "Antenna") {
                    failure = "round " + std::to_string(round) + ": " +
                              (command ? "the server read " + command->message.dump() : std::string("nothing read"));
                    failed = true;
                    return;
                }
                latencies.push_back(micros(command->at - released));
                const clock_type::time_point read_at{clock_type::duration{last_input_read.load()}};
                if (read_at > released) {
                    to_reader.push_back(micros(read_at - released));
                    from_reader.push_back(micros(command->at - read_at));
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        if (failed) {
            state.SkipWithError(("a click sent no Antenna command (" + failure + ")").c_str());
            return;
        }
        report(state, latencies, std::chrono::duration<double>(clock_type::now() - from).count());
        const Stats reader = stats_of(to_reader), rest = stats_of(from_reader);
        state.counters["to_reader_median_us"] = reader.median_us;
        state.counters["to_reader_p99_us"] = reader.p99_us;
        state.counters["reader_to_wire_median_us"] = rest.median_us;
        state.counters["reader_to_wire_p99_us"] = rest.p99_us;
    }
}
BENCHMARK(BM_ReleaseToWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// How often the process's threads other than the calling one and the loopback server's have run (each run follows
// a wake-up) and the CPU time they have used, from /proc/self/task/*/schedstat (on-CPU ns, wait ns, runs).
struct TaskTotals {
    std::uint64_t cpu_ns = 0;
    std::uint64_t runs = 0;
};

TaskTotals other_threads_totals() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    TaskTotals totals;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == self)
            continue;
        std::string name;
        std::ifstream comm(it->path() / "comm");
        std::getline(comm, name);
        if (name == keyvane::test::TelquaTestServer::THREAD_NAME)
            continue; // the switch's side, which looks at its sockets once a second
        std::ifstream in(it->path() / "schedstat");
        std::uint64_t cpu = 0, wait = 0, runs = 0;
        if (in >> cpu >> wait >> runs) {
            totals.cpu_ns += cpu;
            totals.runs += runs;
        }
    }
    return totals;
}

// The whole program idle with its deck: connected, the keys drawn, nothing happening, for
// KEYVANE_BENCH_IDLE_DECK_SECONDS (default 20). Every thread but the benchmark's driver counts: the GUI thread in its
// event loop, the session's, the client's receiver, the deck's reading and writing threads (the simulated deck's reads
// sleep until a report comes, as hidapi's do on Linux).
void BM_IdleWithDeck(benchmark::State& state) {
    const char* env = std::getenv("KEYVANE_BENCH_IDLE_DECK_SECONDS");
    const auto period = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 20);
    for (auto _ : state) {
        TaskTotals before, after;
        double seconds = 0;
        with_event_loop([&] {
            std::this_thread::sleep_for(2s); // what the earlier rounds set going is over
            before = other_threads_totals();
            const auto start = clock_type::now();
            std::this_thread::sleep_for(period);
            after = other_threads_totals();
            seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        });
        state.SetIterationTime(seconds);
        state.counters["wakeups_per_second"] = static_cast<double>(after.runs - before.runs) / seconds;
        state.counters["idle_cpu_percent"] =
            static_cast<double>(after.cpu_ns - before.cpu_ns) / (seconds * 1e9) * 100.0;
        state.counters["idle_seconds"] = seconds;
    }
}
BENCHMARK(BM_IdleWithDeck)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int app_argc = 1; // the benchmark's options are not Qt's
    QApplication app(app_argc, argv);
    kb::init_logging();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Program running;
    if (!running.ready()) {
        std::fprintf(stderr, "the program did not connect and draw its keys\n");
        return 1;
    }
    program = &running;
    benchmark::RunSpecifiedBenchmarks();
    program = nullptr;
    benchmark::Shutdown();
    return 0;
}
