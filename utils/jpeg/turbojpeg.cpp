// The JPEG encoder's compression through libjpeg-turbo's TurboJPEG API: one compressor and one output buffer, made
// once per encoder and kept.
#include "utils/jpeg_encoder.h"

#include <turbojpeg.h>

#if defined(_WIN32)
#include <QCoreApplication>
#include <QImageWriter>
#endif

#include <string>

namespace keyvane {

namespace {

std::string tj_error(void* handle) {
    const char* text = tjGetErrorStr2(handle);
    return text ? text : "unknown error";
}

#if defined(_WIN32)
// Qt's image format plugins are loaded on the main thread as the application starts, not by the first picture a
// deck's or the start's thread reads: with MinGW's runtime, a thread that loaded them crashes inside Qt6Core when it
// ends (Qt's per-thread objects are destroyed after their storage was freed).
void load_image_format_plugins() { QImageWriter::supportedImageFormats(); }
#endif

} // namespace

#if defined(_WIN32)
Q_COREAPP_STARTUP_FUNCTION(load_image_format_plugins)
#endif

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {
    if (!handle_)
        throw JpegError("cannot set up the JPEG compressor: " + tj_error(nullptr));
}

JpegEncoder::~JpegEncoder() {
    if (output_)
        tjFree(output_);
    tjDestroy(handle_);
}

std::vector<uint8_t> JpegEncoder::_compress(const unsigned char* rows, int w, int h, int pitch, bool bottom_up,
                                            int quality, bool bgr) {
    const unsigned long needed = tjBufSize(w, h, TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1))
        throw JpegError("key image too large for JPEG: " + std::to_string(w) + "x" + std::to_string(h));
    if (needed > output_capacity_) {
        if (output_)
            tjFree(output_);
        output_ = tjAlloc(static_cast<int>(needed));
        output_capacity_ = output_ ? needed : 0;
        if (!output_)
            throw JpegError("out of memory for the JPEG buffer");
    }
    unsigned char* out = output_;
    unsigned long size = output_capacity_;
    // The buffer is big enough for the worst case, so the compressor never reallocates it.
    const int flags = (bottom_up ? TJFLAG_BOTTOMUP : 0) | TJFLAG_NOREALLOC | TJFLAG_FASTDCT;
    if (tjCompress2(handle_, rows, w, pitch, h, bgr ? TJPF_BGR : TJPF_RGB, &out, &size, TJSAMP_420, quality, flags) !=
        0)
        throw JpegError("cannot encode the key image as JPEG: " + tj_error(handle_));
    return std::vector<uint8_t>(out, out + size);
}

} // namespace keyvane
