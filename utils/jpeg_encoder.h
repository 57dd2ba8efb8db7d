// Baseline JPEG encoding of RGB888 key images through libjpeg-turbo's TurboJPEG API, with the turn a deck needs
// applied while the encoder reads the picture (no turned copy of the finished image is made). One compressor, its
// tables and its output buffer are made once and kept for every image: an encoder is used by one thread at a time
// (`for_this_thread()` gives each thread its own). Also the small cache of encoded pictures the device layer keeps.
#pragma once

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace keyvane {

class JpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JpegEncoder {
public:
    // What is done to the picture as the user should see it (S) before it is encoded (R); N is the side.
    enum class Turn {
        None,       // R = S
        Rotate180,  // R(x, y) = S(N-1-x, N-1-y)
        Transpose,  // R(x, y) = S(y, x)
        Rotate90Ccw // R(x, y) = S(N-1-y, x)
    };

    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // `quality` 1..100; chroma at half resolution in both directions (4:2:0), as Qt's JPEG writer does. The two
    // quarter turns need a square picture. Throws JpegError for an image that cannot be encoded.
    std::vector<uint8_t> encode(const QImage& picture, int quality, Turn turn = Turn::None);

    // The encoder of the calling thread, made on first use and freed when the thread ends.
    static JpegEncoder& for_this_thread();

private:
    // The compression itself, `h` rows of `w` RGB pixels (BGR when `bgr`) `pitch` bytes apart, read from the last row
    // up when `bottom_up`: libjpeg-turbo's TurboJPEG API where the build has it (utils/jpeg/turbojpeg.cpp), else Qt's
    // JPEG writer (utils/jpeg/qt_writer.cpp).
    std::vector<uint8_t> _compress(const unsigned char* rows, int w, int h, int pitch, bool bottom_up, int quality,
                                   bool bgr);

    void* handle_ = nullptr;          // the compressor (tjhandle)
    unsigned char* output_ = nullptr; // its output buffer, large enough for the last size encoded
    unsigned long output_capacity_ = 0;
    std::vector<uint8_t> turned_; // the reversed bytes of a half turn, the columns of a quarter turn
};

// Encoded pictures by the picture they came from (QImage::cacheKey: copies of an image share it, a change or a new
// drawing gets a new one), the most recently used kept. Thread-safe.
class EncodedImageCache {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 128;
    explicit EncodedImageCache(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

    std::optional<std::vector<uint8_t>> find(const QImage& picture) const;
    void insert(const QImage& picture, std::vector<uint8_t> encoded);
    std::size_t size() const;

private:
    using Entry = std::pair<qint64, std::vector<uint8_t>>;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::list<Entry> entries_; // most recently used first
    std::unordered_map<qint64, std::list<Entry>::iterator> index_;
};

} // namespace keyvane
