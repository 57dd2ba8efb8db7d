// The JPEG encoder's compression where the build has no libjpeg-turbo: Qt's JPEG writer (the qjpeg image format
// plugin), a writer per image.
#include "utils/jpeg_encoder.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImageWriter>

namespace keyvane {

namespace {

// The image format plugins are loaded on the main thread as the application starts, not by the first encoding on
// a deck's thread: with MinGW's runtime, a thread that loaded them crashes inside Qt6Core when it ends.
void load_image_format_plugins() { QImageWriter::supportedImageFormats(); }

} // namespace

Q_COREAPP_STARTUP_FUNCTION(load_image_format_plugins)

JpegEncoder::JpegEncoder() = default;

JpegEncoder::~JpegEncoder() = default;

std::vector<uint8_t> JpegEncoder::_compress(const unsigned char* rows, int w, int h, int pitch, bool bottom_up,
                                            int quality, bool bgr) {
    QImage image(rows, w, h, pitch, bgr ? QImage::Format_BGR888 : QImage::Format_RGB888);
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
