// A theme file of any content loaded, every style of it resolved part by part, and every kind of key drawn with it:
// antennas in each TX/RX state, functions in each state, and a type no theme knows. Loading either succeeds or
// leaves no styles; every key comes out as an RGB image of the key size, whatever the styles hold.
//
// Input: the bytes of the theme file. The renderer needs a QGuiApplication: it runs on the offscreen platform.

#include "core/theme_manager.h"
#include "fuzz_support.h"
#include "utils/image_renderer.h"

#include <QGuiApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

using keyvane::ImageRenderer;
using keyvane::SourceData;
using keyvane::ThemeManager;
using keyvane::fuzz::check;
using json = ThemeManager::json;
namespace fs = std::filesystem;

const QSize KEY_SIZE(72, 72);

void check_key(const QImage& image, const char* what) {
    check(!image.isNull() && image.size() == KEY_SIZE && image.format() == QImage::Format_RGB888, what);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    keyvane::fuzz::quiet_logging();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "fuzz_theme";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv); // lives for the whole process
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = keyvane::fuzz::scratch_dir() / "themes";
    {
        fs::create_directories(dir);
        std::ofstream out(dir / "fuzz.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out), "cannot write the fuzz input");
    }

    auto theme = std::make_shared<ThemeManager>(dir, "fuzz");
    if (!theme->load_theme())
        check(theme->styles().is_array() && theme->styles().empty(), "a failed load left styles behind");

    const SourceData source{{"shortName", "Yagi"}};
    if (theme->styles().is_array()) {
        for (const json& style : theme->styles()) {
            (void)theme->get_title_text(style, source);
            (void)theme->get_title_color(style);
            (void)theme->get_background(style);
            (void)theme->get_badge(style);
            (void)theme->get_banner(style);
        }
    }

    // No font file: every text is drawn in the built-in font, as on a system without the preferred one.
    const ImageRenderer renderer(KEY_SIZE, theme, std::string());
    for (int tx = 0; tx <= 2; ++tx)
        for (int rx = 0; rx <= 2; ++rx)
            check_key(renderer.render_antenna_button("Yagi", tx, rx), "antenna key");
    for (int state = 0; state <= 2; ++state)
        check_key(renderer.render_function_button("Amp", state), "function key");
    check_key(renderer.render_button("rotator", source, std::nullopt, std::nullopt, std::nullopt), "unknown key type");
    return 0;
}
