/*
 * Loads a fontconfig configuration in steps, where the first one to fail skips the rest and leaves
 * the work to FcInit.
 */
#include "gui/font_configuration.h"

#if defined(KEYVANE_HAVE_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

namespace keyvane {

void load_font_configuration() {
#if defined(KEYVANE_HAVE_FONTCONFIG)
    FcConfig* config = FcConfigCreate();
    bool usable = config && FcConfigParseAndLoad(config, nullptr, FcTrue);
    if (usable) {
        FcStrList* cache_dirs = FcConfigGetCacheDirs(config);
        // One directory is enough; an empty list counts as a failure.
        usable = cache_dirs && FcStrListNext(cache_dirs) != nullptr;
        if (cache_dirs)
            FcStrListDone(cache_dirs);
    }
    // The && order keeps a configuration whose fonts could not be built from becoming current.
    usable = usable && FcConfigBuildFonts(config) && FcConfigSetCurrent(config);
    if (config)
        FcConfigDestroy(config); // the current configuration holds a reference of its own
    if (!usable)
        FcInit();
#endif
}

} // namespace keyvane
