#include "utils/jpeg_encoder.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <string>

namespace keyvane {

namespace {

std::string tj_error(void* handle) {
    const char* text = tjGetErrorStr2(handle);
    return text ? text : "unknown error";
}

} // namespace

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {
    if (!handle_)
        throw JpegError("cannot set up the JPEG compressor: " + tj_error(nullptr));
}

JpegEncoder::~JpegEncoder() {
    if (output_)
        tjFree(output_);
    tjDestroy(handle_);
}

JpegEncoder& JpegEncoder::for_this_thread() {
    thread_local std::unique_ptr<JpegEncoder> encoder;
    if (!encoder)
        encoder = std::make_unique<JpegEncoder>();
    return *encoder;
}

std::vector<uint8_t> JpegEncoder::encode(const QImage& picture, int quality, Turn turn) {
    if (picture.isNull())
        throw JpegError("cannot encode an empty image as JPEG");
    const QImage rgb =
        picture.format() == QImage::Format_RGB888 ? picture : picture.convertToFormat(QImage::Format_RGB888);
    const int w = rgb.width();
    const int h = rgb.height();
    if ((turn == Turn::Transpose || turn == Turn::Rotate90Ccw) && w != h)
        throw JpegError("a quarter turn needs a square key image");
    const uint8_t* src = rgb.constBits();
    const auto src_stride = static_cast<std::size_t>(rgb.bytesPerLine());
    const auto row_bytes = static_cast<std::size_t>(w) * 3;

    // The compressor reads rows top-down, or bottom-up with TJFLAG_BOTTOMUP: the vertical half of every turn is
    // free. What is left is put into `turned_` row by row in the order the compressor reads them.
    const unsigned char* rows = src;
    int pitch = static_cast<int>(src_stride);
    int flags = 0;
    switch (turn) {
    case Turn::None:
        break;
    case Turn::Rotate180:
        // Read bottom-up, each row mirrored: R(x, y) = S(N-1-x, N-1-y).
        turned_.resize(row_bytes * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) {
            const uint8_t* in = src + static_cast<std::size_t>(y) * src_stride;
            uint8_t* out = turned_.data() + static_cast<std::size_t>(y) * row_bytes + row_bytes - 3;
            for (int x = 0; x < w; ++x, in += 3, out -= 3) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
            }
        }
        rows = turned_.data();
        pitch = static_cast<int>(row_bytes);
        flags = TJFLAG_BOTTOMUP;
        break;
    case Turn::Transpose:
    case Turn::Rotate90Ccw:
        // Row j of the buffer is column j of the picture; read top-down that is the transpose, bottom-up
        // R(x, y) = S(N-1-y, x).
        turned_.resize(row_bytes * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) {
            const uint8_t* in = src + static_cast<std::size_t>(y) * src_stride;
            uint8_t* out = turned_.data() + static_cast<std::size_t>(y) * 3;
            for (int x = 0; x < w; ++x, in += 3, out += row_bytes) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
            }
        }
        rows = turned_.data();
        pitch = static_cast<int>(row_bytes);
        flags = turn == Turn::Rotate90Ccw ? TJFLAG_BOTTOMUP : 0;
        break;
    }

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
    if (tjCompress2(handle_, rows, w, pitch, h, TJPF_RGB, &out, &size, TJSAMP_420, quality,
                    flags | TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
        throw JpegError("cannot encode the key image as JPEG: " + tj_error(handle_));
    return std::vector<uint8_t>(out, out + size);
}

std::optional<std::vector<uint8_t>> EncodedImageCache::find(const QImage& picture) const {
    std::lock_guard lock(mutex_);
    auto it = index_.find(picture.cacheKey());
    if (it == index_.end())
        return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
}

void EncodedImageCache::insert(const QImage& picture, std::vector<uint8_t> encoded) {
    if (capacity_ == 0)
        return;
    const qint64 key = picture.cacheKey();
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->second = std::move(encoded);
        entries_.splice(entries_.begin(), entries_, it->second);
        return;
    }
    entries_.emplace_front(key, std::move(encoded));
    index_.emplace(key, entries_.begin());
    while (entries_.size() > capacity_) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
    }
}

std::size_t EncodedImageCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace keyvane
