// The switch model: a Configuration of the 32 antennas and functions of a 4 x 8 deck applied to the model (tables,
// key mapping, frequency range), and a State message that changes all 32, each change reported to a receiver
// that looks the item up again as the controller does. Then the growth with the size of the switch: a State that
// changes every one of N antennas (N = 32, 1,000, 10,000), handled by the model and the button handler as the GUI
// thread handles it; and the first key look-ups in a theme of 20,000 styles.
#include "bench_support.h"
#include "core/button_handler.h"
#include "core/config_manager.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "core/zorva_client.h"
#include "support/temp_dir.h"

#include <fstream>

namespace {

using keyvane::StateManager;
namespace kb = keyvane::bench;

void BM_Configuration32Items(benchmark::State& state) {
    const auto message = kb::configuration_message();
    StateManager model(kb::ROWS, kb::COLUMNS);
    long updates = 0;
    for (auto _ : state)
        updates += static_cast<long>(model.handle_configuration_message(message).size());
    if (updates != state.iterations() || model.get_all_antennas().size() != kb::ANTENNAS)
        state.SkipWithError("configuration not applied");
}
BENCHMARK(BM_Configuration32Items)->Unit(benchmark::kMicrosecond);

void BM_State32Changes(benchmark::State& state) {
    const auto configuration = kb::configuration_message();
    const keyvane::bench::json states[2] = {kb::state_message(0), kb::state_message(1)};
    StateManager model(kb::ROWS, kb::COLUMNS);
    model.handle_configuration_message(configuration);
    long changes = 0;
    int phase = 0;
    for (auto _ : state) {
        phase ^= 1;
        for (const auto& change : model.handle_state_message(states[phase]))
            changes += change.deck_key ? 1 : 0;
    }
    if (changes != 32 * state.iterations())
        state.SkipWithError("not every item changed");
}
BENCHMARK(BM_State32Changes)->Unit(benchmark::kMicrosecond);

// N antennas on a square grid large enough for all of them, and a State that sets all of them to TX and RX
// selected (phase 1) or available (phase 0).
int grid_side(int n) {
    int side = 1;
    while (side * side < n)
        ++side;
    return side;
}

kb::json many_antennas(int n) {
    kb::json antennas = kb::json::array();
    const int side = grid_side(n);
    for (int id = 0; id < n; ++id)
        antennas.push_back({{"Antenna", id + 1},
                            {"ShortName", "Ant " + std::to_string(id + 1)},
                            {"Row", id / side},
                            {"Column", id % side},
                            {"Additive", id % 3 == 0}});
    return kb::json{{"Message", "Configuration"}, {"Parameters", {{"Antennas", antennas}}}};
}

kb::json all_change(int n, int phase) {
    kb::json antennas = kb::json::array();
    for (int id = 0; id < n; ++id)
        antennas.push_back({{"Antenna", id + 1}, {"TX", phase ? 2 : 1}, {"RX", phase ? 2 : 1}});
    return kb::json{{"Message", "State"}, {"Parameters", {{"Antennas", antennas}}}};
}

void BM_StateChangingAllAntennas(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int side = grid_side(n);
    auto model = std::make_shared<StateManager>(side, side);
    model->handle_configuration_message(many_antennas(n));
    keyvane::test::TempDir dir;
    keyvane::ConfigManager config(dir.path()); // in memory only: nothing is loaded or saved
    config.set("app", "preserve_split_rx", true);
    // A client that is never connected: the handler sends nothing here.
    keyvane::ButtonHandler handler(model, keyvane::ZORVAClient::create("127.0.0.1"), config);
    long changes = 0, messages = 0;
    const kb::json states[2] = {all_change(n, 0), all_change(n, 1)};
    int phase = 0;
    for (auto _ : state) {
        phase ^= 1;
        for (const auto& change : model->handle_state_message(states[phase])) {
            handler.on_state_changed("antenna", change.id);
            ++changes;
        }
        ++messages;
    }
    if (changes != static_cast<long>(n) * state.iterations() || messages != state.iterations())
        state.SkipWithError("not every antenna changed");
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StateChangingAllAntennas)->Arg(32)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Loading a theme of 20,000 styles whose matching ones come last, and the look-ups of a 4 x 8 deck's first
// drawing (each key's style).
void BM_ThemeOf20000StylesLoadAndFirstDeck(benchmark::State& state) {
    keyvane::test::TempDir dir;
    kb::json styles = kb::json::array();
    for (int i = 0; i < 20000; ++i)
        styles.push_back({{"id", "s" + std::to_string(i)}, {"filter", {{"type", "antenna"}, {"rx", 7}}}});
    for (const auto& s : keyvane::ThemeManager::default_theme()["styles"])
        styles.push_back(s);
    std::ofstream(dir / "big.json") << kb::json{{"name", "big"}, {"styles", styles}}.dump();
    const bool lookups = state.range(0) != 0;
    for (auto _ : state) {
        keyvane::ThemeManager theme(dir.path(), "big");
        if (!theme.load_theme())
            state.SkipWithError("theme not loaded");
        if (lookups) {
            for (int key = 0; key < kb::ANTENNAS; ++key)
                benchmark::DoNotOptimize(theme.get_style("antenna", key % 3, (key / 3) % 3, std::nullopt));
            for (int key = 0; key < kb::FUNCTIONS; ++key)
                benchmark::DoNotOptimize(theme.get_style("function", std::nullopt, std::nullopt, key % 3));
        }
    }
}
BENCHMARK(BM_ThemeOf20000StylesLoadAndFirstDeck)->ArgName("lookups")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return keyvane::bench::run(argc, argv); }
