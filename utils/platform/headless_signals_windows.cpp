// The console's requests to end come as the windowed program's do (quit_signals_windows.cpp); Windows has no
// request to reload.
#include "utils/platform/headless_signals.h"

#include "utils/platform/quit_signals.h"

namespace keyvane::platform {

void install_headless_handlers(std::function<void()> on_quit, std::function<void()>) {
    install_quit_handler(std::move(on_quit));
}

} // namespace keyvane::platform
