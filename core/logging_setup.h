// Turns the "logging" section of the configuration into the program's log outputs (console, rotating file).
// Called once on the GUI thread during start-up, before the other components are created.
#pragma once

namespace keyvane {

class ConfigManager;

void setup_logging(const ConfigManager& config);

} // namespace keyvane
