// Key image drawing with the default theme: one key with badge and banner at the three deck key sizes, and a
// refresh of all 32 keys of the largest deck. The per-key time is reported as "per_key" (seconds per key).

#include "core/theme_manager.h"
#include "utils/image_renderer.h"
#include "utils/resources.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using keyvane::ImageRenderer;
using keyvane::ThemeManager;

std::shared_ptr<ThemeManager> default_theme() {
    static const std::shared_ptr<ThemeManager> theme = [] {
        auto t = std::make_shared<ThemeManager>(keyvane::resource_path("themes"), "default");
        if (!t->load_theme())
            std::abort();
        return t;
    }();
    return theme;
}

// An RX-only antenna selected for receive: gradient, title, "RX" badge and "- RX ONLY -" banner.
void BM_RenderKeyWithBadgeAndBanner(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const ImageRenderer renderer(QSize(size, size), default_theme());
    for (auto _ : state) {
        QImage key = renderer.render_antenna_button("Ant 1", 0, 2);
        benchmark::DoNotOptimize(key.constBits());
    }
    state.counters["per_key"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderKeyWithBadgeAndBanner)->Arg(72)->Arg(80)->Arg(96)->Unit(benchmark::kMicrosecond);

// All keys of a 4 x 8 deck at 96 px: 24 antennas through every TX/RX combination and 8 functions in all states.
void BM_FullRefresh32Keys(benchmark::State& state) {
    const ImageRenderer renderer(QSize(96, 96), default_theme());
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
    state.counters["per_key"] =
        benchmark::Counter(32, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullRefresh32Keys)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Text drawing needs a GUI application; no display is needed.
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int app_argc = 1;
    QGuiApplication app(app_argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
