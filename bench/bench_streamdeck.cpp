// One key image to each family's native format (scaled, oriented, encoded), and the same plus writing its
// reports to a device that takes them at once, so that only the device layer's own work is measured. Then the
// deck's writing thread: what handing it a key image costs the caller, and a whole deck handed over and waited for
// until every image has been written. Last, what an idle deck costs: wake-ups and CPU of the deck's threads.
#include "core/deck_manager.h"
#include "streamdeck/deck_writer.h"
#include "streamdeck/stream_deck.h"
#include "support/simulated_streamdeck.h"

#include <benchmark/benchmark.h>

#include <QPainter>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace keyvane::streamdeck;

namespace {

class NullConnection : public HidConnection {
public:
    void write(const uint8_t* data, std::size_t length) override { benchmark::DoNotOptimize(data[length - 1]); }
    std::size_t read(uint8_t*, std::size_t, int timeout_ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
    void send_feature_report(const uint8_t*, std::size_t) override {}
    std::size_t get_feature_report(uint8_t*, std::size_t length) override { return length; }
};

class NullBackend : public HidBackend {
public:
    std::vector<HidDeviceInfo> enumerate(uint16_t) override { return {}; }
    std::unique_ptr<HidConnection> open(const HidDeviceInfo&) override { return std::make_unique<NullConnection>(); }
};

// Something like a drawn key: a flat background, a lighter band and a frame.
QImage key_picture(int n) {
    QImage img(n, n, QImage::Format_RGB888);
    img.fill(QColor(30, 60, 120));
    QPainter p(&img);
    p.fillRect(n / 8, n / 3, 3 * n / 4, n / 3, QColor(200, 220, 40));
    p.setPen(QPen(Qt::white, 3));
    p.drawRect(2, 2, n - 5, n - 5);
    p.setBrush(QColor(220, 30, 30));
    p.drawEllipse(n / 2, n / 10, n / 5, n / 5);
    return img;
}

const Model& model(int64_t pid) { return *find_model(static_cast<uint16_t>(pid)); }

// An open deck on the null device; the listing's serial number answers the writer's probes.
std::shared_ptr<StreamDeck> open_null_deck(const Model& m) {
    auto deck = std::make_shared<StreamDeck>(std::make_shared<NullBackend>(),
                                             HidDeviceInfo{"null", ELGATO_VENDOR_ID, m.product_id, "BENCH0000001"}, m);
    deck->open();
    return deck;
}

void BM_ToNative(benchmark::State& state) {
    const Model& m = model(state.range(0));
    StreamDeck deck(std::make_shared<NullBackend>(), {}, m);
    const QImage picture = key_picture(m.image_size);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto native = deck.to_native_key_format(picture);
        bytes = native.size();
        benchmark::DoNotOptimize(native.data());
    }
    state.SetLabel(std::string(m.name) + ", " + std::to_string(bytes) + " bytes");
}

void BM_ToNativeAndWrite(benchmark::State& state) {
    const Model& m = model(state.range(0));
    StreamDeck deck(std::make_shared<NullBackend>(), {}, m);
    deck.open();
    const QImage picture = key_picture(m.image_size);
    for (auto _ : state)
        deck.set_key_image(0, deck.to_native_key_format(picture));
    state.SetLabel(m.name);
}

// A picture of another size than the key's (scaled on the way).
void BM_ToNativeScaled(benchmark::State& state) {
    const Model& m = model(state.range(0));
    StreamDeck deck(std::make_shared<NullBackend>(), {}, m);
    const QImage picture = key_picture(72);
    for (auto _ : state)
        benchmark::DoNotOptimize(deck.to_native_key_format(picture).data());
    state.SetLabel(std::string(m.name) + ", from 72x72");
}

// What set_key_image costs the thread that calls it (the GUI thread): the image is queued, nothing more. The
// writer meanwhile encodes and writes on its own thread; the newest image of a key replaces a waiting one.
void BM_WriterHandOver(benchmark::State& state) {
    const Model& m = model(0x006C);
    DeckWriter writer(open_null_deck(m), {});
    const QImage picture = key_picture(m.image_size);
    int key = 0;
    for (auto _ : state) {
        writer.set_key_image(key, picture);
        key = (key + 1) % m.key_count();
    }
    writer.wait_idle(std::chrono::seconds(30));
    state.SetLabel(m.name);
}

// A whole deck handed to the writer, timed until the last image has been written.
void BM_WriterWholeDeck(benchmark::State& state) {
    const Model& m = model(state.range(0));
    DeckWriter writer(open_null_deck(m), {});
    const QImage picture = key_picture(m.image_size);
    for (auto _ : state) {
        for (int key = 0; key < m.key_count(); ++key)
            writer.set_key_image(key, picture);
        if (!writer.wait_idle(std::chrono::seconds(30))) {
            state.SkipWithError("the writer did not finish");
            break;
        }
    }
    state.SetLabel(std::string(m.name) + ", " + std::to_string(m.key_count()) + " keys");
}

// How often the process's threads other than the calling one have run (each run follows a wake-up) and the CPU
// time they have used, from /proc/self/task/*/schedstat (on-CPU ns, wait ns, runs).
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
        std::ifstream in(it->path() / "schedstat");
        std::uint64_t cpu = 0, wait = 0, runs = 0;
        if (in >> cpu >> wait >> runs) {
            totals.cpu_ns += cpu;
            totals.runs += runs;
        }
    }
    return totals;
}

// An idle deck as the program holds it (the deck manager with its reading and writing threads, on the simulated
// deck), over 10 s: wake-ups per second and the share of one core. Arg 1 is the device layer as it is, whose
// reading thread sleeps until a report comes (hidapi on Linux: its own descriptor of the hidraw node and an
// eventfd); arg 0 is the reference, a connection whose reads cannot be woken and so are read with the 50 ms time-out
// (as every deck was read before, and as decks still are where the read cannot be woken).
void BM_IdleDeck(benchmark::State& state) {
    const bool wakeable = state.range(0) != 0;
    keyvane::test::ScopedSimulatedDecks sim;
    keyvane::test::SimulatedDeck& device = sim.add_deck(0x006C, "CL26L3A00447");
    device.set_reads_wakeable(wakeable);
    keyvane::DeckManager manager;
    if (!manager.connect()) {
        state.SkipWithError("no deck");
        return;
    }
    manager.on_key_press = [](int, bool) {};
    manager.wait_until_written();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the start-up's writes and reads are over
    constexpr auto PERIOD = std::chrono::seconds(10);
    for (auto _ : state) {
        const TaskTotals before = other_threads_totals();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(PERIOD);
        const TaskTotals after = other_threads_totals();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["wakeups_per_s"] = static_cast<double>(after.runs - before.runs) / seconds;
        state.counters["cpu_percent"] = static_cast<double>(after.cpu_ns - before.cpu_ns) / (seconds * 1e9) * 100.0;
    }
    state.SetLabel(wakeable ? "reader sleeps until a report" : "reference: 50 ms read time-out");
    manager.disconnect();
}

// The Original (BMP, 72), the Mini (BMP, 80), MK.2 (JPEG, 72), XL (JPEG, 96), + (JPEG, 120), + XL (JPEG 112,
// turned a quarter).
#define KEYVANE_MODELS ->Arg(0x0060)->Arg(0x0063)->Arg(0x0080)->Arg(0x006C)->Arg(0x0084)->Arg(0x00C6)
BENCHMARK(BM_ToNative) KEYVANE_MODELS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToNativeAndWrite) KEYVANE_MODELS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToNativeScaled)->Arg(0x0063)->Arg(0x006C)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterHandOver)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterWholeDeck)->Arg(0x0063)->Arg(0x006C)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleDeck)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
