// Key images with the shipped default theme: one key with badge and banner drawn at each deck key size, then the
// same key drawn at a model's size and converted to that model's native format (BMP or JPEG, turned as the model
// needs), which is what showing one key on a physical deck costs before the HID reports. The encoding alone is
// also timed through Qt's JPEG writer with a separate half turn, as keys were encoded before, for comparison in the
// same run; bench/pil_key_reference.py draws and encodes the same key with PIL (scripts/bench sets them side by
// side).
#include "bench_support.h"
#include "streamdeck/models.h"
#include "streamdeck/reports.h"
#include "utils/image_renderer.h"
#include "utils/jpeg_encoder.h"

#include <QBuffer>
#include <QImageWriter>
#include <QSize>

namespace {

using keyvane::ImageRenderer;
namespace kb = keyvane::bench;
namespace sd = keyvane::streamdeck;

void per_key(benchmark::State& state, int keys) {
    state.counters["per_key"] =
        benchmark::Counter(keys, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// An RX-only antenna selected for receive: gradient, title, "RX" badge and "- RX ONLY -" banner.
QImage draw_key(const ImageRenderer& renderer) { return renderer.render_antenna_button("Ant 1", 0, 2); }

void BM_RenderKey(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const ImageRenderer renderer(QSize(size, size), kb::default_theme());
    for (auto _ : state) {
        QImage key = draw_key(renderer);
        benchmark::DoNotOptimize(key.constBits());
    }
    per_key(state, 1);
}
BENCHMARK(BM_RenderKey)->Arg(72)->Arg(80)->Arg(96)->Arg(120)->Unit(benchmark::kMicrosecond);

// Drawn at the model's key size and encoded: Original (BMP 72, turned), Mini (BMP 80, transposed), MK.2 (JPEG 72,
// turned), XL (JPEG 96, turned), + (JPEG 120), + XL (JPEG 112, a quarter turn).
void BM_RenderAndEncodeKey(benchmark::State& state) {
    const sd::Model& model = *sd::find_model(static_cast<uint16_t>(state.range(0)));
    const ImageRenderer renderer(QSize(model.image_size, model.image_size), kb::default_theme());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto native = sd::reports::to_native_format(model, draw_key(renderer));
        bytes = native.size();
        benchmark::DoNotOptimize(native.data());
    }
    state.SetLabel(std::string(model.name) + ", " + std::to_string(model.image_size) + " px, " +
                   (model.uses_jpeg() ? "JPEG " : "BMP ") + std::to_string(bytes) + " bytes");
    per_key(state, 1);
}
BENCHMARK(BM_RenderAndEncodeKey)
    ->Arg(0x0060)
    ->Arg(0x0063)
    ->Arg(0x0080)
    ->Arg(0x006C)
    ->Arg(0x0084)
    ->Arg(0x00C6)
    ->Unit(benchmark::kMicrosecond);

// The JPEG of an already drawn key, turned a half turn as the 72 and 96 px decks need it.
void BM_EncodeKey(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const QImage key = draw_key(ImageRenderer(QSize(size, size), kb::default_theme()));
    keyvane::JpegEncoder& encoder = keyvane::JpegEncoder::for_this_thread();
    for (auto _ : state) {
        const auto jpeg = encoder.encode(key, sd::reports::JPEG_QUALITY, keyvane::JpegEncoder::Turn::Rotate180);
        benchmark::DoNotOptimize(jpeg.data());
    }
    per_key(state, 1);
}
BENCHMARK(BM_EncodeKey)->Arg(72)->Arg(96)->Unit(benchmark::kMicrosecond);

// The same through a turned copy and Qt's JPEG writer (a writer, its tables and a buffer per image).
void BM_EncodeKeyQtWriter(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const QImage key = draw_key(ImageRenderer(QSize(size, size), kb::default_theme()));
    for (auto _ : state) {
        const QImage turned = sd::reports::apply_transform(key, sd::Transform::Rotate180);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(sd::reports::JPEG_QUALITY);
        if (!writer.write(turned)) {
            state.SkipWithError("Qt has no JPEG writer");
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    per_key(state, 1);
}
BENCHMARK(BM_EncodeKeyQtWriter)->Arg(72)->Arg(96)->Unit(benchmark::kMicrosecond);

// All keys of a 4 x 8 deck at 96 px: 24 antennas through every TX/RX combination and 8 functions in all states.
void BM_Render32Keys(benchmark::State& state) {
    const ImageRenderer renderer(QSize(96, 96), kb::default_theme());
    for (auto _ : state) {
        for (int key = 0; key < 24; ++key) {
            QImage image = renderer.render_antenna_button("Ant " + std::to_string(key), key % 3, (key / 3) % 3);
            benchmark::DoNotOptimize(image.constBits());
        }
        for (int key = 0; key < 8; ++key) {
            QImage image = renderer.render_function_button("Fn " + std::to_string(key), key % 3);
            benchmark::DoNotOptimize(image.constBits());
        }
    }
    per_key(state, 32);
}
BENCHMARK(BM_Render32Keys)->Unit(benchmark::kMicrosecond);

// The same 32 keys drawn and encoded for a Stream Deck XL (JPEG, half turn): a full redraw in which every look is
// new, so that nothing can be taken from a cache.
void BM_Render32KeysAndEncode(benchmark::State& state) {
    const sd::Model& model = *sd::find_model(0x006C);
    const ImageRenderer renderer(QSize(model.image_size, model.image_size), kb::default_theme());
    for (auto _ : state) {
        for (int key = 0; key < 24; ++key) {
            const auto native = sd::reports::to_native_format(
                model, renderer.render_antenna_button("Ant " + std::to_string(key), key % 3, (key / 3) % 3));
            benchmark::DoNotOptimize(native.data());
        }
        for (int key = 0; key < 8; ++key) {
            const auto native = sd::reports::to_native_format(
                model, renderer.render_function_button("Fn " + std::to_string(key), key % 3));
            benchmark::DoNotOptimize(native.data());
        }
    }
    per_key(state, 32);
}
BENCHMARK(BM_Render32KeysAndEncode)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return keyvane::bench::run(argc, argv); }
