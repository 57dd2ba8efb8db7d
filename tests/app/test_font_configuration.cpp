// The start's own set-up of fontconfig: the configuration it makes current is the one FcInit makes, with its rules
// and fonts, and what FcInit alone knows how to handle (no cache directory, a file that cannot be read) is left to it.
#include "gui/font_configuration.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#if defined(KEYVANE_HAVE_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using keyvane::test::TempDir;

#if defined(KEYVANE_HAVE_FONTCONFIG)

// What the current configuration makes of a family name: the file it picks, and how many fonts it knows.
struct Outcome {
    std::string file;
    int fonts = -1;
};

Outcome current_outcome(const char* family) {
    Outcome outcome;
    FcConfig* config = FcConfigGetCurrent();
    if (!config)
        return outcome;
    if (FcFontSet* set = FcConfigGetFonts(config, FcSetSystem))
        outcome.fonts = set->nfont;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
            outcome.file = fs::path(reinterpret_cast<const char*>(file)).filename().string();
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return outcome;
}

// The files the current configuration knows that are not in force: the templates FcInit reads for listing only.
int templates_listed() {
    FcConfig* config = FcConfigGetCurrent();
    FcConfigFileInfoIter iter;
    FcConfigFileInfoIterInit(config, &iter);
    int count = 0;
    do {
        FcChar8* name = nullptr;
        FcChar8* description = nullptr;
        FcBool enabled = FcTrue;
        if (FcConfigFileInfoIterGet(config, &iter, &name, &description, &enabled)) {
            count += enabled ? 0 : 1;
            FcStrFree(name);
            FcStrFree(description);
        }
    } while (FcConfigFileInfoIterNext(config, &iter));
    return count;
}

// A configuration of its own: one font directory with the program's key font, a rule that maps a made-up family to
// it, and a cache directory unless `with_cache` is false.
class FontConfiguration : public ::testing::Test {
protected:
    void write(bool with_cache, const std::string& extra = {}) {
        fs::create_directories(dir / "fonts");
        fs::copy_file(fs::path(KEYVANE_SOURCE_DIR) / "resources/fonts/DejaVuSans.ttf", dir / "fonts/KeyFont.ttf",
                      fs::copy_options::overwrite_existing);
        std::ofstream(dir / "fonts.conf")
            << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
            << "  <dir>" << (dir / "fonts").string() << "</dir>\n"
            << (with_cache ? "  <cachedir>" + (dir / "cache").string() + "</cachedir>\n" : std::string())
            << "  <alias><family>Keyvane Made Up</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
            << extra << "</fontconfig>\n";
        ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    }
    void TearDown() override {
        FcFini();
        ::unsetenv("FONTCONFIG_FILE");
    }

    TempDir dir;
};

TEST_F(FontConfiguration, TheCurrentConfigurationIsTheOneFcInitMakes) {
    write(true);
    keyvane::load_font_configuration();
    FcConfig* ours = FcConfigGetCurrent();
    const Outcome after_ours = current_outcome("Keyvane Made Up");
    EXPECT_EQ(after_ours.file, "KeyFont.ttf");
    EXPECT_EQ(after_ours.fonts, 1);
    EXPECT_EQ(templates_listed(), 0); // the pass over the templates was left out
    // Qt's later FcInit keeps it.
    EXPECT_TRUE(FcInit());
    EXPECT_EQ(FcConfigGetCurrent(), ours);

    FcFini();
    ASSERT_TRUE(FcInit());
    const Outcome after_fcinit = current_outcome("Keyvane Made Up");
    EXPECT_EQ(after_fcinit.file, after_ours.file);
    EXPECT_EQ(after_fcinit.fonts, after_ours.fonts);
    if (fs::is_directory("/usr/share/fontconfig/conf.avail")) {
        EXPECT_GT(templates_listed(), 0); // the pass that FcInit makes
    }
}

TEST_F(FontConfiguration, WhatFcInitAloneHandlesIsLeftToIt) {
    // No cache directory: FcInit adds its own, and the rule and the font are there all the same.
    write(false);
    keyvane::load_font_configuration();
    ASSERT_NE(FcConfigGetCurrent(), nullptr);
    EXPECT_EQ(current_outcome("Keyvane Made Up").file, "KeyFont.ttf");
    FcFini();

    // A file that is not a configuration: FcInit's fallback, which still finds fonts.
    std::ofstream(dir / "broken.conf") << "<fontconfig><dir>never closed";
    ::setenv("FONTCONFIG_FILE", (dir / "broken.conf").c_str(), 1);
    keyvane::load_font_configuration();
    EXPECT_NE(FcConfigGetCurrent(), nullptr);
}

#else

TEST(FontConfiguration, NothingToSetUpWithoutFontconfig) {
    keyvane::load_font_configuration();
    SUCCEED();
}

#endif

} // namespace
