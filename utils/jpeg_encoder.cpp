#include "utils/jpeg_encoder.h"

#include "utils/platform/thread_slot.h"

#include <cstring>
#include <memory>
#include <string>

namespace keyvane {

JpegEncoder& JpegEncoder::for_this_thread() {
    // The system's thread-specific storage, not a thread_local object: see utils/platform/thread_slot.h.
    static platform::ThreadSlot slot([](void* encoder) { delete static_cast<JpegEncoder*>(encoder); });
    auto* encoder = static_cast<JpegEncoder*>(slot.get());
    if (!encoder) {
        auto fresh = std::make_unique<JpegEncoder>();
        if (!slot.set(fresh.get())) {
            // No slot from the system: one encoder for the thread's life, as a thread_local that is never destroyed.
            thread_local JpegEncoder* kept = nullptr;
            if (!kept)
                kept = fresh.release();
            return *kept;
        }
        encoder = fresh.release();
    }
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

    // The compressor reads rows top-down, or bottom-up: the vertical half of every turn is free. What is left is
    // put into `turned_` row by row in the order the compressor reads them.
    const unsigned char* rows = src;
    int pitch = static_cast<int>(src_stride);
    bool bottom_up = false;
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
        bottom_up = true;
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
        bottom_up = turn == Turn::Rotate90Ccw;
        break;
    }

    return _compress(rows, w, h, pitch, bottom_up, quality);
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
