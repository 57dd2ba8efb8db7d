// Renders the main window as it looks with a sample switch layout to a PNG, on the offscreen platform, so the
// README can show the program without a display, a server or a deck:
//     keyvane_window_shot [output.png]        (default: window.png)
// The configuration lives in a temporary directory that is removed afterwards; the keys are drawn with the
// shipped default theme by the program's own key renderer.

#include "core/config_manager.h"
#include "core/info_summary.h"
#include "core/theme_manager.h"
#include "gui/deck_widget.h"
#include "gui/main_window.h"
#include "utils/image_renderer.h"

#include <QApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

struct SampleKey {
    int index;
    const char* name;
    bool function;
    int tx_state; // antennas: 0 not capable, 1 available, 2 active
    int rx_state;
    int state; // functions: 0 unavailable, 1 available, 2 selected
};

// A 3 x 5 deck: the antennas on the first two rows, three functions on the last.
const SampleKey SAMPLE_KEYS[] = {
    {0, "Beam", false, 2, 1, 0},     {1, "Dipole", false, 1, 2, 0}, {2, "Vertical", false, 1, 1, 0},
    {3, "Loop", false, 1, 1, 0},     {4, "Wire", false, 1, 1, 0},   {5, "Yagi 40", false, 1, 1, 0},
    {6, "Beverage", false, 0, 1, 0}, {7, "Delta", false, 1, 1, 0},  {10, "Amp", true, 0, 0, 2},
    {11, "Tuner", true, 0, 0, 1},    {12, "Rotor", true, 0, 0, 1},
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::filesystem::path output = argc > 1 ? argv[1] : "window.png";

    QApplication app(argc, argv);
    QTemporaryDir config_dir;
    if (!config_dir.isValid()) {
        std::fprintf(stderr, "window_shot: cannot create a temporary directory\n");
        return 1;
    }
    keyvane::ConfigManager config(std::filesystem::path(config_dir.path().toStdString()));
    config.load();

    // The keys as the program draws them: the shipped default theme and the key renderer at the no-deck size.
    auto theme = std::make_shared<keyvane::ThemeManager>(config.config_dir / "themes");
    theme->copy_bundled_themes_if_missing();
    theme->create_default_theme();
    if (!theme->load_theme())
        std::fprintf(stderr, "window_shot: default theme not loaded, drawing plain keys\n");
    keyvane::MainWindow window(config);
    window.show();
    window.configure_deck_grid();
    QApplication::processEvents();
    window.fit_window_to_deck();
    QApplication::processEvents();
    // Drawn at the size the keys are shown at, as the program does.
    const int side = window.deck_widget()->key_size();
    const keyvane::ImageRenderer renderer(QSize(side, side), theme);
    for (const SampleKey& key : SAMPLE_KEYS)
        window.deck_widget()->set_button_image(
            key.index, key.function ? renderer.render_function_button(key.name, key.state)
                                    : renderer.render_antenna_button(key.name, key.tx_state, key.rx_state));
    keyvane::InfoSummary info;
    info.tx_names = {"Beam"};
    info.rx_names = {"Dipole"};
    info.lower_khz = 14000;
    info.upper_khz = 14350;
    window.update_info_summary(info);
    window.update_deck_status(false);
    window.update_zorva_status(true);
    QApplication::processEvents();

    const QImage shot = window.grab().toImage();
    if (!shot.save(QString::fromStdString(output.string()), "PNG")) {
        std::fprintf(stderr, "window_shot: cannot write %s\n", output.string().c_str());
        return 1;
    }
    std::printf("%s: %dx%d\n", output.string().c_str(), shot.width(), shot.height());
    return 0;
}
