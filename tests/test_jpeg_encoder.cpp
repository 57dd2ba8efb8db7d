// The JPEG encoder of the key images: each turn gives the picture a deck needs (decoded and compared with the
// turned original, within JPEG's error), one encoder serves images of every size in turn, and the cache of encoded
// pictures answers for the same picture and only for it.
#include "utils/jpeg_encoder.h"

#include <QImage>
#include <QTransform>

#include <gtest/gtest.h>

#include <cstdlib>

namespace keyvane {
namespace {

// JPEG's error on flat areas at quality 90, with room for either compressor; a wrong turn or mirror is off by 170
// or more in some channel.
constexpr int JPEG_TOLERANCE = 24;

// Four quadrants of clearly different colours, so that any wrong turn or mirror shows.
QImage quadrants(int n) {
    QImage image(n, n, QImage::Format_RGB888);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const bool right = x >= n / 2, bottom = y >= n / 2;
            image.setPixelColor(x, y,
                                right ? (bottom ? QColor(255, 255, 255) : QColor(220, 30, 30))
                                      : (bottom ? QColor(30, 30, 220) : QColor(30, 200, 30)));
        }
    return image;
}

// The largest channel difference, away from the quadrant borders where JPEG blurs the edges.
int worst_difference(const QImage& a, const QImage& b) {
    int worst = 0;
    const int n = a.width(), margin = 8;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            if (std::abs(x - n / 2) < margin || std::abs(y - n / 2) < margin)
                continue;
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            worst = std::max(
                {worst, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()), std::abs(p.blue() - q.blue())});
        }
    return worst;
}

QImage expected(const QImage& s, JpegEncoder::Turn turn) {
    const int n = s.width();
    QImage r(n, n, QImage::Format_RGB888);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            switch (turn) {
            case JpegEncoder::Turn::None:
                r.setPixelColor(x, y, s.pixelColor(x, y));
                break;
            case JpegEncoder::Turn::Rotate180:
                r.setPixelColor(x, y, s.pixelColor(n - 1 - x, n - 1 - y));
                break;
            case JpegEncoder::Turn::Transpose:
                r.setPixelColor(x, y, s.pixelColor(y, x));
                break;
            case JpegEncoder::Turn::Rotate90Ccw:
                r.setPixelColor(x, y, s.pixelColor(n - 1 - y, x));
                break;
            }
        }
    return r;
}

TEST(JpegEncoderTest, EveryTurnGivesTheTurnedPictureAtEverySize) {
    JpegEncoder encoder;
    for (int n : {72, 96, 120, 80}) {
        const QImage picture = quadrants(n);
        for (auto turn : {JpegEncoder::Turn::None, JpegEncoder::Turn::Rotate180, JpegEncoder::Turn::Transpose,
                          JpegEncoder::Turn::Rotate90Ccw}) {
            SCOPED_TRACE(testing::Message() << n << " px, turn " << static_cast<int>(turn));
            const auto jpeg = encoder.encode(picture, 90, turn);
            ASSERT_GT(jpeg.size(), 4u);
            EXPECT_EQ(jpeg[0], 0xFF);
            EXPECT_EQ(jpeg[1], 0xD8);
            QImage decoded;
            ASSERT_TRUE(decoded.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG"));
            ASSERT_EQ(decoded.size(), picture.size());
            EXPECT_LE(worst_difference(decoded.convertToFormat(QImage::Format_RGB888), expected(picture, turn)),
                      JPEG_TOLERANCE);
        }
    }
}

TEST(JpegEncoderTest, OtherFormatsAreConvertedAndBadInputIsRefused) {
    JpegEncoder encoder;
    const QImage argb = quadrants(72).convertToFormat(QImage::Format_ARGB32);
    QImage decoded;
    const auto jpeg = encoder.encode(argb, 90);
    ASSERT_TRUE(decoded.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG"));
    EXPECT_LE(worst_difference(decoded.convertToFormat(QImage::Format_RGB888), quadrants(72)), JPEG_TOLERANCE);
    EXPECT_THROW(encoder.encode(QImage(), 90), JpegError);
    EXPECT_THROW(encoder.encode(QImage(72, 40, QImage::Format_RGB888), 90, JpegEncoder::Turn::Transpose), JpegError);
}

TEST(EncodedImageCacheTest, AnswersForThePictureAndItsCopiesOnly) {
    EncodedImageCache cache(2);
    QImage a = quadrants(72);
    const QImage b = quadrants(72); // the same pixels, another picture
    cache.insert(a, {1, 2, 3});
    const QImage copy = a;
    ASSERT_TRUE(cache.find(copy));
    EXPECT_EQ(*cache.find(copy), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(cache.find(b));

    // A picture changed after it was encoded is another picture.
    QImage changed = a;
    changed.setPixelColor(0, 0, Qt::black);
    EXPECT_FALSE(cache.find(changed));

    // The least recently used goes first.
    const QImage c = quadrants(72);
    cache.insert(b, {4});
    ASSERT_TRUE(cache.find(a));
    cache.insert(c, {5});
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find(a));
    EXPECT_FALSE(cache.find(b));
    EXPECT_TRUE(cache.find(c));
}

} // namespace
} // namespace keyvane
