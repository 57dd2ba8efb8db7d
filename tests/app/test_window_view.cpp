// The window as the controller sees it: a key picture shown again (a look that has not changed) is shown with the
// pixmap it had, so that drawing the key finds its drawing in Qt's pixmap cache instead of adding another.
#include "core/config_manager.h"
#include "gui/deck_button.h"
#include "gui/deck_widget.h"
#include "gui/main_window.h"
#include "gui/window_view.h"
#include "support/gui_test.h"
#include "support/temp_dir.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace {

using keyvane::ConfigManager;
using keyvane::MainWindow;
using keyvane::WindowView;

QImage picture(QColor colour, int side) {
    QImage image(side, side, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

TEST(WindowViewTest, APictureShownAgainKeepsItsPixmap) {
    keyvane::test::qt_app();
    keyvane::test::TempDir dir;
    ConfigManager cm(dir.path());
    cm.load();
    MainWindow window(cm);
    window.configure_deck_grid(keyvane::GridSize{2, 2}, std::nullopt);
    WindowView view(window);
    keyvane::DeckButton* key = window.deck_widget()->button(0);
    ASSERT_NE(key, nullptr);
    const int side = key->image_size();
    const auto shown = [&] { return key->icon().pixmap(QSize(side, side)).cacheKey(); };

    const QImage green = picture(Qt::green, side);
    view.set_key_image(0, green);
    const qint64 first = shown();
    view.set_key_image(0, picture(Qt::red, side));
    EXPECT_NE(shown(), first);
    view.set_key_image(0, green); // the same picture again
    EXPECT_EQ(shown(), first);
    view.set_key_image(0, picture(Qt::green, side)); // the same colours, another picture
    EXPECT_NE(shown(), first);

    // Only the most recent pictures are kept.
    for (std::size_t i = 0; i < WindowView::PIXMAP_CACHE_SIZE; ++i)
        view.set_key_image(1, picture(QColor(static_cast<int>(i % 256), 0, 0), side));
    view.set_key_image(0, green);
    EXPECT_NE(shown(), first);
}

} // namespace
