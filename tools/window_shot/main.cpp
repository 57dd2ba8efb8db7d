// Renders the main window as it looks with a sample switch layout to a PNG, on the offscreen platform, so the
// README can show the program without a display, a server or a deck:
//     keyvane_window_shot [output.png]        (default: window.png)
// The configuration lives in a temporary directory that is removed afterwards. The key images are simple
// stand-ins drawn here (name, TX/RX marks, state colours); the program itself draws them from the theme.

#include "core/config_manager.h"
#include "gui/deck_widget.h"
#include "gui/main_window.h"

#include <QApplication>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

namespace {

enum class Look { Off, Available, Tx, Rx, TxRx, FunctionOn };

struct SampleKey {
    int index;
    const char* name;
    Look look;
};

// A 3 x 5 deck: the antennas on the first two rows, three functions on the last.
const SampleKey SAMPLE_KEYS[] = {
    {0, "Beam", Look::Tx},
    {1, "Dipole", Look::Rx},
    {2, "Vertical", Look::Available},
    {3, "Loop", Look::Available},
    {4, "Wire", Look::Off},
    {5, "Yagi 40", Look::Available},
    {6, "Beverage", Look::Available},
    {7, "Delta", Look::Available},
    {10, "Amp", Look::FunctionOn},
    {11, "Tuner", Look::Available},
    {12, "Rotor", Look::Available},
};

QImage key_image(const SampleKey& key) {
    QColor fill("#2b2b2b"), text("#f0f0f0");
    const char* mark = nullptr;
    switch (key.look) {
    case Look::Off:
        fill = QColor("#1a1a1a");
        text = QColor("#666666");
        break;
    case Look::Available:
        break;
    case Look::Tx:
        fill = QColor("#b71c1c");
        mark = "TX";
        break;
    case Look::Rx:
        fill = QColor("#1b5e20");
        mark = "RX";
        break;
    case Look::TxRx:
        fill = QColor("#e65100");
        mark = "TX+RX";
        break;
    case Look::FunctionOn:
        fill = QColor("#0d47a1");
        mark = "ON";
        break;
    }
    QImage image(72, 72, QImage::Format_RGB888);
    image.fill(QColor("#000000"));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(2, 2, 68, 68), 8, 8);
    painter.setPen(text);
    QFont font = painter.font();
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 14, 72, 30), Qt::AlignCenter, QString::fromUtf8(key.name));
    if (mark) {
        font.setPixelSize(11);
        painter.setFont(font);
        painter.drawText(QRect(0, 44, 72, 18), Qt::AlignCenter, QString::fromLatin1(mark));
    }
    return image;
}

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

    keyvane::MainWindow window(config);
    window.show();
    window.configure_deck_grid();
    for (const SampleKey& key : SAMPLE_KEYS)
        window.deck_widget()->set_button_image(key.index, key_image(key));
    window.update_info_bar(1, QStringLiteral("Beam"), 2, QStringLiteral("Dipole"), 14000, 14350);
    QApplication::processEvents();
    window.fit_window_to_deck();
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
