// The switch model: a Configuration of the 32 antennas and functions of a 4 x 8 deck applied to the model (tables,
// key mapping, frequency range), and a State message that changes all 32, each change reported to a receiver
// that looks the item up again as the controller does.
#include "bench_support.h"
#include "core/state_manager.h"

namespace {

using keyvane::StateManager;
namespace kb = keyvane::bench;

void BM_Configuration32Items(benchmark::State& state) {
    const auto message = kb::configuration_message();
    StateManager model(kb::ROWS, kb::COLUMNS);
    int updates = 0;
    model.on_configuration_updated = [&] { ++updates; };
    for (auto _ : state)
        model.handle_configuration_message(message);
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
    model.on_state_changed = [&](const std::string& type, int id) {
        if (type == "antenna")
            changes += model.get_antenna_state(id) ? 1 : 0;
        else
            changes += model.get_function_state(id) ? 1 : 0;
    };
    int phase = 0;
    for (auto _ : state) {
        phase ^= 1;
        model.handle_state_message(states[phase]);
    }
    if (changes != 32 * state.iterations())
        state.SkipWithError("not every item changed");
}
BENCHMARK(BM_State32Changes)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return keyvane::bench::run(argc, argv); }
