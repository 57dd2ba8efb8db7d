// The JPEG encoder's compression where the build has no libjpeg-turbo: Qt's JPEG writer (the qjpeg image format
// plugin), a writer per image.
#include "utils/jpeg_encoder.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

namespace keyvane {

JpegEncoder::JpegEncoder() = default;

JpegEncoder::~JpegEncoder() = default;

std::vector<uint8_t> JpegEncoder::_compress(const unsigned char* rows, int w, int h, int pitch, bool bottom_up,
                                            int quality) {
    QImage image(rows, w, h, pitch, QImage::Format_RGB888);
    if (bottom_up)
        image = image.mirrored(false, true);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image))
        throw JpegError("cannot encode the key image as JPEG (" + writer.errorString().toStdString() +
                        "; is Qt's qjpeg image format plugin installed?)");
    return {bytes.begin(), bytes.end()};
}

} // namespace keyvane
