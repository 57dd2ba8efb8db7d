// One key image to each family's native format (scaled, oriented, encoded), and the same plus writing its
// reports to a device that takes them at once, so that only the device layer's own work is measured. Then the
// deck's writing thread: what handing it a key image costs the caller, and a whole deck handed over and waited for
// until every image has been written.
#include "streamdeck/deck_writer.h"
#include "streamdeck/stream_deck.h"

#include <benchmark/benchmark.h>

#include <QPainter>

#include <thread>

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

// The Original (BMP, 72), the Mini (BMP, 80), MK.2 (JPEG, 72), XL (JPEG, 96), + (JPEG, 120), + XL (JPEG 112,
// turned a quarter).
#define KEYVANE_MODELS ->Arg(0x0060)->Arg(0x0063)->Arg(0x0080)->Arg(0x006C)->Arg(0x0084)->Arg(0x00C6)
BENCHMARK(BM_ToNative) KEYVANE_MODELS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToNativeAndWrite) KEYVANE_MODELS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToNativeScaled)->Arg(0x0063)->Arg(0x006C)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterHandOver)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterWholeDeck)->Arg(0x0063)->Arg(0x006C)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
