// A full refresh of a 4 x 8 deck, as a new Configuration causes it: for each of the 32 items its state is read from
// the model, its key drawn once with the default theme, made a QPixmap for the on-screen key and converted to the
// deck's native format, and the HID reports are written to a simulated Stream Deck XL through the deck manager.
// The deck manager hands the images to the deck's writing thread; each refresh is timed until the last of them is
// on the simulated device. The simulated deck checks and decodes every image it receives on the writing thread, so
// the figure includes work that a real deck does on its own hardware. CPU time is that of the whole process.
// Drawn from scratch (BM_FullRefresh4x8) every key is a new picture and is encoded; drawn as the controller draws
// (BM_FullRefresh4x8LooksKept, through the key looks) a key whose look has not changed since the last refresh is
// the picture drawn then, and the deck layer sends the encoding it kept of it.
#include "bench_support.h"
#include "core/controller/key_look.h"
#include "core/deck_manager.h"
#include "core/state_manager.h"
#include "support/simulated_streamdeck.h"
#include "utils/image_renderer.h"

#include <QPixmap>

namespace {

using keyvane::DeckManager;
using keyvane::ImageRenderer;
using keyvane::StateManager;
namespace kb = keyvane::bench;

constexpr uint16_t XL = 0x006C;

void BM_FullRefresh4x8(benchmark::State& state) {
    keyvane::test::ScopedSimulatedDecks sim;
    keyvane::test::SimulatedDeck& deck = sim.add_deck(XL, "CL26L3A00447");
    DeckManager deck_manager;
    if (!deck_manager.connect() || !deck_manager.wait_until_written()) {
        state.SkipWithError("simulated deck did not connect");
        return;
    }
    StateManager model(kb::ROWS, kb::COLUMNS);
    model.handle_configuration_message(kb::configuration_message());
    model.handle_state_message(kb::state_message(1));
    const ImageRenderer renderer(deck_manager.deck->key_image_size(), kb::default_theme());

    int shown_before = deck.images_shown();
    for (auto _ : state) {
        for (const auto& antenna : model.get_all_antennas()) {
            const auto s = model.get_antenna_state(antenna.antenna_id);
            const QImage image = renderer.render_antenna_button(antenna.short_name, s->tx_state, s->rx_state);
            const QPixmap on_screen = QPixmap::fromImage(image);
            benchmark::DoNotOptimize(on_screen.cacheKey());
            deck_manager.set_key_image(*antenna.deck_key, image);
        }
        for (const auto& function : model.get_all_functions()) {
            const auto s = model.get_function_state(function.function_id);
            const QImage image = renderer.render_function_button(function.short_name, s->state);
            const QPixmap on_screen = QPixmap::fromImage(image);
            benchmark::DoNotOptimize(on_screen.cacheKey());
            deck_manager.set_key_image(*function.deck_key, image);
        }
        if (!deck_manager.wait_until_written(std::chrono::seconds(30))) {
            state.SkipWithError("the images did not reach the deck");
            break;
        }
        state.PauseTiming();
        deck.clear_records(); // the simulation keeps every report; not part of the refresh
        state.ResumeTiming();
    }
    const int shown = deck.images_shown() - shown_before;
    if (shown != 32 * state.iterations() || !deck.protocol_errors().empty())
        state.SkipWithError("the deck did not show every key");
    state.counters["per_key"] =
        benchmark::Counter(32, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullRefresh4x8)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_FullRefresh4x8LooksKept(benchmark::State& state) {
    keyvane::test::ScopedSimulatedDecks sim;
    keyvane::test::SimulatedDeck& deck = sim.add_deck(XL, "CL26L3A00447");
    DeckManager deck_manager;
    if (!deck_manager.connect() || !deck_manager.wait_until_written()) {
        state.SkipWithError("simulated deck did not connect");
        return;
    }
    StateManager model(kb::ROWS, kb::COLUMNS);
    model.handle_configuration_message(kb::configuration_message());
    model.handle_state_message(kb::state_message(1));
    const ImageRenderer renderer(deck_manager.deck->key_image_size(), kb::default_theme());
    const auto refresh = [&] {
        for (const auto& antenna : model.get_all_antennas()) {
            const QImage image =
                keyvane::antenna_image(renderer, antenna, *model.get_antenna_state(antenna.antenna_id), true);
            const QPixmap on_screen = QPixmap::fromImage(image);
            benchmark::DoNotOptimize(on_screen.cacheKey());
            deck_manager.set_key_image(*antenna.deck_key, image);
        }
        for (const auto& function : model.get_all_functions()) {
            const QImage image =
                keyvane::function_image(renderer, function, *model.get_function_state(function.function_id), true);
            const QPixmap on_screen = QPixmap::fromImage(image);
            benchmark::DoNotOptimize(on_screen.cacheKey());
            deck_manager.set_key_image(*function.deck_key, image);
        }
        return deck_manager.wait_until_written(std::chrono::seconds(30));
    };
    if (!refresh()) { // the first refresh draws and encodes every look
        state.SkipWithError("the images did not reach the deck");
        return;
    }
    deck.clear_records();
    int shown_before = deck.images_shown();
    for (auto _ : state) {
        if (!refresh()) {
            state.SkipWithError("the images did not reach the deck");
            break;
        }
        state.PauseTiming();
        deck.clear_records();
        state.ResumeTiming();
    }
    const int shown = deck.images_shown() - shown_before;
    if (shown != 32 * state.iterations() || !deck.protocol_errors().empty())
        state.SkipWithError("the deck did not show every key");
    state.counters["per_key"] =
        benchmark::Counter(32, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullRefresh4x8LooksKept)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return keyvane::bench::run(argc, argv); }
