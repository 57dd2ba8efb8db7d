// Draws the Keyvane application icon (a lattice mast with radiating arcs, standing on a grid of deck keys) and
// writes it as resources/icons/linux/app_icon_<size>.png (the sizes of the desktop's icon theme, 16 to 256),
// windows/app_icon.ico and macos/app_icon.icns.
// Usage: make_icons OUTPUT_DIR   (OUTPUT_DIR is resources/icons of the source tree)

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRectF>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// The drawing works on a 1024 x 1024 canvas scaled to the size asked for. Below 64 px the strokes are thicker
// and the finest details are left out, so the small icons stay legible.
QImage draw_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 1024.0, size / 1024.0);
    const bool small = size < 64;
    const double stroke = small ? 1.7 : 1.0;

    // Rounded tile, night blue to sea green.
    QLinearGradient sky(0, 0, 0, 1024);
    sky.setColorAt(0.0, QColor(0x12, 0x2a, 0x4a));
    sky.setColorAt(1.0, QColor(0x17, 0x6b, 0x73));
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    const double margin = small ? 16 : 40;
    p.drawRoundedRect(QRectF(margin, margin, 1024 - 2 * margin, 1024 - 2 * margin), 200, 200);

    // The key grid: three by two keys, the middle top key lit; the mast stands on it.
    const double key = 176, gap = 40;
    const double grid_w = 3 * key + 2 * gap;
    const double left = (1024 - grid_w) / 2, top = 600;
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 3; ++col) {
            const QRectF r(left + col * (key + gap), top + row * (key * 0.62 + gap), key, key * 0.62);
            const bool lit = row == 0 && col == 1;
            p.setBrush(lit ? QColor(0xf5, 0xa6, 0x23) : QColor(0x0b, 0x1a, 0x2b));
            p.setPen(lit ? Qt::NoPen : QPen(QColor(0x7f, 0xc8, 0xc8), 10 * stroke));
            p.drawRoundedRect(r, 28, 28);
        }
    }

    // The mast: a tapering lattice tower from the lit key up to the feed point.
    const QPointF tip(512, 250);
    const double base_y = top - 24, half_base = 70;
    QPen steel(QColor(0xe8, 0xf1, 0xf2), 26 * stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(steel);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(512 - half_base, base_y), tip);
    p.drawLine(QPointF(512 + half_base, base_y), tip);
    if (!small) {
        steel.setWidthF(14);
        p.setPen(steel);
        for (double t : {0.30, 0.58}) {
            const double y = base_y + (tip.y() - base_y) * t;
            const double half = half_base * (1 - t);
            const double y_next = base_y + (tip.y() - base_y) * (t + 0.28);
            const double half_next = half_base * (1 - t - 0.28);
            p.drawLine(QPointF(512 - half, y), QPointF(512 + half, y));
            p.drawLine(QPointF(512 - half, y), QPointF(512 + half_next, y_next));
        }
    }

    // Radiating arcs on both sides of the feed point, fading outwards.
    const std::vector<double> radii = small ? std::vector<double>{120, 220} : std::vector<double>{110, 190, 270};
    for (std::size_t i = 0; i < radii.size(); ++i) {
        QColor wave(0xe8, 0xf1, 0xf2);
        wave.setAlphaF(1.0 - 0.25 * static_cast<double>(i));
        p.setPen(QPen(wave, 30 * stroke, Qt::SolidLine, Qt::RoundCap));
        const double r = radii[i];
        const QRectF box(tip.x() - r, tip.y() - r, 2 * r, 2 * r);
        p.drawArc(box, -40 * 16, 80 * 16); // right side
        p.drawArc(box, 140 * 16, 80 * 16); // left side
    }

    // The feed point.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf5, 0xa6, 0x23));
    p.drawEllipse(tip, 44 * (small ? 1.4 : 1.0), 44 * (small ? 1.4 : 1.0));
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray png_of(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void put_le16(QByteArray& out, quint16 v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}
void put_le32(QByteArray& out, quint32 v) {
    put_le16(out, quint16(v & 0xffff));
    put_le16(out, quint16(v >> 16));
}
void put_be32(QByteArray& out, quint32 v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((v >> shift) & 0xff));
}

// ICO: a directory of PNG-encoded images (a width or height of 256 is written as 0).
QByteArray ico_of(const std::vector<int>& sizes) {
    std::vector<QByteArray> images;
    for (int s : sizes)
        images.push_back(png_of(draw_icon(s)));
    QByteArray out;
    put_le16(out, 0); // reserved
    put_le16(out, 1); // type: icon
    put_le16(out, quint16(sizes.size()));
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
        out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
        out.append(char(0)); // no palette
        out.append(char(0)); // reserved
        put_le16(out, 1);    // colour planes
        put_le16(out, 32);   // bits per pixel
        put_le32(out, quint32(images[i].size()));
        put_le32(out, offset);
        offset += quint32(images[i].size());
    }
    for (const auto& image : images)
        out.append(image);
    return out;
}

// ICNS: "icns", the total length, then entries of a four-letter type, their length (header included) and PNG data.
QByteArray icns_of(const std::vector<std::pair<const char*, int>>& entries) {
    QByteArray body;
    for (const auto& [type, size] : entries) {
        const QByteArray png = png_of(draw_icon(size));
        body.append(type, 4);
        put_be32(body, quint32(png.size() + 8));
        body.append(png);
    }
    QByteArray out("icns");
    put_be32(out, quint32(body.size() + 8));
    out.append(body);
    return out;
}

bool write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s (%lld bytes)\n", qPrintable(path), static_cast<long long>(bytes.size()));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons OUTPUT_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        ok = write(dir + QStringLiteral("/linux/app_icon_%1.png").arg(size), png_of(draw_icon(size))) && ok;
    ok = write(dir + "/windows/app_icon.ico", ico_of({16, 24, 32, 48, 64, 128, 256})) && ok;
    ok = write(dir + "/macos/app_icon.icns", icns_of({{"icp4", 16},
                                                      {"icp5", 32},
                                                      {"icp6", 64},
                                                      {"ic07", 128},
                                                      {"ic08", 256},
                                                      {"ic09", 512},
                                                      {"ic10", 1024},
                                                      {"ic11", 32},
                                                      {"ic12", 64},
                                                      {"ic13", 256},
                                                      {"ic14", 512}})) &&
         ok;
    return ok ? 0 : 1;
}
