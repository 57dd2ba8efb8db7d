#pragma once

namespace keyvane {

// Makes fontconfig's configuration (the one Qt's font database uses: FONTCONFIG_FILE or the system's fonts.conf)
// fontconfig's current one, as FcInit does, but without FcInit's extra pass over the directory of configuration
// templates. Those are parsed only so that a tool can list what could be switched on, which Qt never asks, and they
// are as many files again as the configuration itself (a third of FcInit's time). What is unusual (a configuration
// that cannot be read, one without a cache directory) is left to FcInit, which handles it as it always has. Does
// nothing on a system without fontconfig. Meant for the start, before any font is looked up.
void load_font_configuration();

} // namespace keyvane
