#include "utils/jpeg_encoder.h"

#include "utils/platform/thread_slot.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace keyvane {

namespace {

// `out` gets the `n` bytes of `in` in reverse order, eight at a time where it can.
void reverse_bytes(const uint8_t* in, uint8_t* out, std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t word;
        std::memcpy(&word, in + n - 8 - k, 8);
        word = __builtin_bswap64(word);
        std::memcpy(out + k, &word, 8);
    }
    for (; k < n; ++k)
        out[k] = in[n - 1 - k];
}

} // namespace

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
    case Turn::Rotate180: {
        // The picture's bytes in reverse order are the picture turned a half turn with every pixel's channels
        // swapped (BGR): a plain byte reversal, row by row from the last row, and the compressor is told the order.
        turned_.resize(row_bytes * static_cast<std::size_t>(h));
        uint8_t* out = turned_.data();
        for (int y = h - 1; y >= 0; --y, out += row_bytes)
            reverse_bytes(src + static_cast<std::size_t>(y) * src_stride, out, row_bytes);
        return _compress(turned_.data(), w, h, static_cast<int>(row_bytes), false, quality, true);
    }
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

    return _compress(rows, w, h, pitch, bottom_up, quality, false);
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
