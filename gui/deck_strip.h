// The on-screen Stream Deck +'s strip: shows the station picture the controller draws for it (scaled to the strip
// when it has another size; nothing while there is none) and reports a tap with its place in the strip's pixels as
// drawn. Its size is set by its DeckWidget. Owned by the deck widget; GUI thread only.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QWidget>

namespace keyvane {

class DeckStrip : public QWidget {
    Q_OBJECT

public:
    // The strip's width to its height, as on the deck (800 x 100 px).
    static constexpr int ASPECT = 8;

    explicit DeckStrip(QWidget* parent = nullptr);

    // A null image clears the strip.
    void set_image(const QImage& image);
    QImage image() const { return image_; }

signals:
    // A left click let go over the strip: where it was pressed, within 0..width()-1, 0..height()-1.
    void tapped(QPoint position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QImage image_;
    QPixmap shown_; // image_ at the strip's size, made when first painted at that size
    bool down_ = false;
    QPoint press_at_;
};

} // namespace keyvane
