/*
 * Turns pictures and settings into the byte reports a deck expects, and turns the deck's replies
 * and input reports back into strings, key states and events. It does no device I/O itself. A
 * picture first goes through to_native_format or to_native_screen_format, which scale, turn and
 * encode it; the for_each_* functions then cut the encoded bytes into numbered, fixed-length
 * reports and hand them to a callback in order. What differs between decks comes from the Model
 * row and its family. The functions keep no deck state between calls; InputDecoder does, because
 * it reports presses as changes from the previous report.
 */
#include "streamdeck/reports.h"

#include "utils/jpeg_encoder.h"

#include <algorithm>
#include <cstring>

namespace keyvane::streamdeck::reports {

namespace {

// Little-endian, written byte by byte, so the host's byte order does not matter and `at` may be an
// odd offset, as the chunk index at report[11] is. Bits above the low 16 are dropped.
void put_u16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Low half first: 1200 (0x04B0) becomes B0 04 00 00.
void put_u32(uint8_t* at, uint32_t value) {
    put_u16(at, value & 0xFFFF);
    put_u16(at + 2, value >> 16);
}

bool is_ascii_text(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// ASCII from `begin`, at most `count` bytes, ending at the first NUL or other unprintable byte.
std::string ascii_at(const uint8_t* data, std::size_t length, std::size_t begin, std::size_t count) {
    std::string text;
    // Both limits hold at once, so a count larger than the reply is harmless, and a `begin` past
    // the end gives an empty string.
    for (std::size_t i = begin; i < length && i < begin + count; ++i) {
        if (!is_ascii_text(data[i]))
            break;
        text.push_back(static_cast<char>(data[i]));
    }
    return text;
}

// The index arithmetic in native_key_index does no checking of its own, so this has to run before
// it. A 3 x 5 deck accepts 0..14.
void check_key(const Model& model, int key) {
    if (key < 0 || key >= model.key_count())
        throw StreamDeckError("key index " + std::to_string(key) + " out of range (0.." +
                              std::to_string(model.key_count() - 1) + ")");
}

} // namespace

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a family is added.
std::size_t output_report_length(Family family) {
    switch (family) {
    case Family::Original:
        return ORIGINAL_REPORT_LENGTH;
    case Family::Mini:
        return MINI_REPORT_LENGTH;
    case Family::Gen2:
        break;
    }
    return GEN2_REPORT_LENGTH;
}

// The image bytes start at this offset; the report length minus this is what one page can carry.
std::size_t output_header_length(Family family) {
    switch (family) {
    case Family::Original:
        return ORIGINAL_HEADER_LENGTH;
    case Family::Mini:
        return MINI_HEADER_LENGTH;
    case Family::Gen2:
        break;
    }
    return GEN2_HEADER_LENGTH;
}

// The Original counts each row from the right. With 5 columns, key 0 becomes 4, key 7 (the middle
// of row 1) stays 7 and key 14 becomes 10. The result is still zero-based; the image reports that
// need a one-based number add 1 themselves.
int native_key_index(const Model& model, int key) {
    if (model.family != Family::Original)
        return key;
    const int row = key / model.columns;
    const int col = key % model.columns;
    return row * model.columns + (model.columns - 1 - col);
}

int key_from_native_index(const Model& model, int native) {
    // Mirroring each row is its own inverse.
    return native_key_index(model, native);
}

// The picture must already be Format_RGB888, since pixels are copied as three raw bytes; both
// callers convert first. A quarter turn swaps the sides, so a 1200 x 100 strip comes out as 100 x
// 1200.
QImage apply_transform(const QImage& picture, Transform transform) {
    if (transform == Transform::None)
        return picture;
    const int w = picture.width();
    const int h = picture.height();
    const bool quarter = transform == Transform::Transpose || transform == Transform::Rotate90Ccw;
    const int out_w = quarter ? h : w;
    const int out_h = quarter ? w : h;
    // The new image starts with undefined pixels; the loop below walks the destination, so each of
    // them is written exactly once.
    QImage out(out_w, out_h, QImage::Format_RGB888);
    // Row addresses from the base pointers: scanLine() per pixel costs more than the copy itself.
    const uint8_t* src = picture.constBits();
    // QImage pads rows to a multiple of four bytes, so the stride can exceed 3 * width: a row 3
    // pixels wide holds 9 bytes but takes 12.
    const auto src_stride = static_cast<std::size_t>(picture.bytesPerLine());
    uint8_t* dst_base = out.bits();
    const auto dst_stride = static_cast<std::size_t>(out.bytesPerLine());
    for (int y = 0; y < out_h; ++y) {
        uint8_t* dst = dst_base + static_cast<std::size_t>(y) * dst_stride;
        for (int x = 0; x < out_w; ++x) {
            int sx = x, sy = y;
            switch (transform) {
            case Transform::Rotate180:
                sx = w - 1 - x;
                sy = h - 1 - y;
                break;
            case Transform::Transpose:
                sx = y;
                sy = x;
                break;
            case Transform::Rotate90Ccw:
                // w is the width of the source, not of the output. For a 1200 x 100 source, output
                // (0, 0) comes from (1199, 0), the top right corner, and output (0, 1199) from (0,
                // 0).
                sx = w - 1 - y;
                sy = x;
                break;
            case Transform::None:
                break;
            }
            std::memcpy(dst + 3 * x, src + static_cast<std::size_t>(sy) * src_stride + 3 * static_cast<std::size_t>(sx),
                        3);
        }
    }
    return out;
}

// Writes an uncompressed 24-bit BMP: a file header, a 40-byte info header, then the rows. The
// image must be Format_RGB888, as the bytes are read three to a pixel.
std::vector<uint8_t> encode_bmp(const QImage& image, int pixels_per_metre) {
    const int w = image.width();
    const int h = image.height();
    // BMP rows are padded to a multiple of four bytes: 5 pixels are 15 bytes and take 16, while 72
    // pixels are 216 bytes and need no padding.
    const std::size_t row_bytes = (static_cast<std::size_t>(w) * 3 + 3) & ~std::size_t(3);
    const std::size_t pixel_bytes = row_bytes * static_cast<std::size_t>(h);
    // Filled with zeros, so the header's reserved and colour-count fields and the row padding need
    // no writes of their own.
    std::vector<uint8_t> bmp(BMP_HEADER_LENGTH + pixel_bytes, 0);
    uint8_t* p = bmp.data();
    p[0] = 'B';
    p[1] = 'M';
    put_u32(p + 2, static_cast<uint32_t>(bmp.size()));
    put_u32(p + 10, BMP_HEADER_LENGTH);
    put_u32(p + 14, 40);
    put_u32(p + 18, static_cast<uint32_t>(w));
    put_u32(p + 22, static_cast<uint32_t>(h)); // positive: rows are stored bottom-up
    // One colour plane, 24 bits per pixel, and in the next field compression 0 for plain RGB.
    put_u16(p + 26, 1);
    put_u16(p + 28, 24);
    put_u32(p + 30, 0);
    put_u32(p + 34, static_cast<uint32_t>(pixel_bytes));
    put_u32(p + 38, static_cast<uint32_t>(pixels_per_metre));
    put_u32(p + 42, static_cast<uint32_t>(pixels_per_metre));
    uint8_t* out = p + BMP_HEADER_LENGTH;
    for (int k = 0; k < h; ++k, out += row_bytes) {
        // k counts rows in file order, so the first one written is the bottom row of the picture.
        const uint8_t* src = image.constScanLine(h - 1 - k);
        for (int x = 0; x < w; ++x) {
            // BMP stores blue, green, red, while RGB888 holds red first, so the outer two bytes
            // change places.
            out[3 * x + 0] = src[3 * x + 2];
            out[3 * x + 1] = src[3 * x + 1];
            out[3 * x + 2] = src[3 * x + 0];
        }
    }
    return bmp;
}

// The turn happens inside the encoder, which saves a turned copy. Quarter turns may be asked for
// only with square pictures, such as key images.
std::vector<uint8_t> encode_jpeg(const QImage& image, Transform transform) {
    JpegEncoder::Turn turn = JpegEncoder::Turn::None;
    switch (transform) {
    case Transform::None:
        break;
    case Transform::Rotate180:
        turn = JpegEncoder::Turn::Rotate180;
        break;
    case Transform::Transpose:
        turn = JpegEncoder::Turn::Transpose;
        break;
    case Transform::Rotate90Ccw:
        turn = JpegEncoder::Turn::Rotate90Ccw;
        break;
    }
    try {
        return JpegEncoder::for_this_thread().encode(image, JPEG_QUALITY, turn);
    } catch (const JpegError& e) {
        // Encoder errors are rethrown as StreamDeckError, the type the other failures here use, so
        // callers need not know about the encoder.
        throw StreamDeckError(e.what());
    }
}

std::vector<uint8_t> to_native_format(const Model& model, const QImage& image) {
    const int n = model.image_size;
    QImage picture;
    // A null image means a blank key: it is sent as black and is not an error.
    if (image.isNull()) {
        picture = QImage(n, n, QImage::Format_RGB888);
        picture.fill(Qt::black);
    } else {
        picture = image;
        // The aspect ratio is not kept; a picture that is not square is stretched to fill the key.
        if (picture.width() != n || picture.height() != n)
            picture = picture.scaled(n, n, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Checked after scaling, because smooth scaling may return a different pixel format from
        // the one it was given.
        if (picture.format() != QImage::Format_RGB888)
            picture = picture.convertToFormat(QImage::Format_RGB888);
    }
    // Qt reports a failed allocation or conversion as a null image, so one test here covers the
    // steps above.
    if (picture.isNull())
        throw StreamDeckError("cannot convert the key image");
    // The JPEG encoder turns the picture as it reads it; the BMP rows are written from a turned copy.
    if (model.uses_jpeg())
        return encode_jpeg(picture, model.transform);
    return encode_bmp(apply_transform(picture, model.transform), model.bmp_pixels_per_metre);
}

// `send` gets each page in order as a full-length report. The pointer leads into one buffer that
// the next page overwrites, so `send` must use or copy the bytes before it returns. Bad keys,
// empty images and oversized Original images are refused before the first call, so they never
// leave a half-sent picture; an exception from `send` itself stops the remaining pages.
void for_each_image_report(const Model& model, int key, std::span<const uint8_t> native,
                           const std::function<void(const uint8_t*, std::size_t)>& send) {
    check_key(model, key);
    if (native.empty())
        throw StreamDeckError("empty key image");
    const std::size_t length = output_report_length(model.family);
    const std::size_t header = output_header_length(model.family);
    const std::size_t capacity = length - header;
    const int device_key = native_key_index(model, key);

    // The Original always takes its image in two equal halves; the others in as many full pages as needed.
    std::size_t page_payload = capacity;
    if (model.family == Family::Original) {
        // Rounded up so that two pages always suffice: 15001 bytes are split into 7501 and 7500.
        page_payload = (native.size() + 1) / 2;
        if (page_payload > capacity)
            throw StreamDeckError("key image too large for the device");
    }

    std::vector<uint8_t> report(length);
    std::size_t offset = 0;
    for (uint32_t page = 0; offset < native.size(); ++page) {
        const std::size_t chunk = std::min(page_payload, native.size() - offset);
        // With a capacity of 1000, an image of 2500 bytes goes out as 1000, 1000 and 500, and only
        // the third page is marked last. An image that fills its final page exactly gets no extra
        // empty page.
        const bool last = offset + chunk == native.size();
        // Without clearing, a short last chunk would be followed by bytes left over from the page
        // before, and header bytes not set below would not be zero.
        std::fill(report.begin(), report.end(), 0);
        report[0] = 0x02;
        switch (model.family) {
        case Family::Gen2:
            // Gen-2 takes the key zero-based and states the chunk length, so the padding after a
            // short chunk can be told from image data.
            report[1] = 0x07;
            report[2] = static_cast<uint8_t>(device_key);
            report[3] = last ? 0x01 : 0x00;
            put_u16(&report[4], static_cast<uint32_t>(chunk));
            put_u16(&report[6], page);
            break;
        case Family::Mini:
            report[1] = 0x01;
            // The Mini counts pages from 0 but keys from 1, and its header has no length field.
            report[2] = static_cast<uint8_t>(page);
            report[4] = last ? 0x01 : 0x00;
            report[5] = static_cast<uint8_t>(device_key + 1);
            break;
        case Family::Original:
            report[1] = 0x01;
            // The Original counts both pages and keys from 1. As the image is cut into halves, any
            // page after the first is the final one, which is what byte 4 marks.
            report[2] = static_cast<uint8_t>(page + 1);
            report[4] = page == 0 ? 0x00 : 0x01;
            report[5] = static_cast<uint8_t>(device_key + 1);
            break;
        }
        std::memcpy(&report[header], native.data() + offset, chunk);
        // The full report length is sent even when the chunk is short; the rest is zeros.
        send(report.data(), report.size());
        offset += chunk;
    }
}

// Collects the pages as separate copies, which is needed because for_each_image_report reuses its
// buffer.
std::vector<std::vector<uint8_t>> image_reports(const Model& model, int key, std::span<const uint8_t> native) {
    std::vector<std::vector<uint8_t>> out;
    for_each_image_report(model, key, native,
                          [&](const uint8_t* data, std::size_t length) { out.emplace_back(data, data + length); });
    return out;
}

// Scales to the size the operator sees and turns afterwards; the order matters where the turn
// swaps the sides. The + XL's picture is fitted to 1200 x 100 and only then becomes 100 x 1200.
std::vector<uint8_t> to_native_screen_format(const Model& model, const QImage& image) {
    const Screen& screen = model.screen;
    if (!screen.present())
        throw StreamDeckError(std::string(model.name) + " has no screen besides its keys");
    QImage picture;
    if (image.isNull()) {
        picture = QImage(screen.width, screen.height, QImage::Format_RGB888);
        picture.fill(Qt::black);
    } else {
        picture = image;
        if (picture.width() != screen.width || picture.height() != screen.height)
            picture = picture.scaled(screen.width, screen.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (picture.format() != QImage::Format_RGB888)
            picture = picture.convertToFormat(QImage::Format_RGB888);
    }
    if (picture.isNull())
        throw StreamDeckError("cannot convert the screen image");
    // The encoder turns only square pictures a quarter; the strip's quarter turn is made on a copy.
    if (screen.transform == Transform::Transpose || screen.transform == Transform::Rotate90Ccw)
        return encode_jpeg(apply_transform(picture, screen.transform));
    return encode_jpeg(picture, screen.transform);
}

namespace {

using ReportSink = std::function<void(const uint8_t*, std::size_t)>;

// The chunk index is 16 bits wide in both screen writes.
constexpr std::size_t MAX_SCREEN_CHUNKS = 0x10000;

// Runs before the first report is sent, so an image that cannot be numbered to its end is refused
// whole.
void check_screen_image(std::span<const uint8_t> jpeg, std::size_t capacity) {
    if (jpeg.empty())
        throw StreamDeckError("empty screen image");
    // Division rounded up: at a capacity of 1000, 1001 bytes need 2 chunks. Exactly 0x10000 chunks
    // still pass, as the last index is then 0xFFFF.
    if ((jpeg.size() + capacity - 1) / capacity > MAX_SCREEN_CHUNKS)
        throw StreamDeckError("screen image too large for the device");
}

// Command 0x0B: 02 0B 00 LAST LEN(2) CHUNK(2), then the JPEG.
void for_each_whole_screen_report(std::span<const uint8_t> jpeg, const ReportSink& send) {
    const std::size_t capacity = GEN2_REPORT_LENGTH - WHOLE_SCREEN_HEADER_LENGTH;
    check_screen_image(jpeg, capacity);
    std::vector<uint8_t> report(GEN2_REPORT_LENGTH);
    std::size_t offset = 0;
    for (uint32_t chunk = 0; offset < jpeg.size(); ++chunk) {
        const std::size_t n = std::min(capacity, jpeg.size() - offset);
        std::fill(report.begin(), report.end(), 0);
        report[0] = 0x02;
        report[1] = 0x0B;
        report[3] = offset + n == jpeg.size() ? 0x01 : 0x00;
        put_u16(&report[4], static_cast<uint32_t>(n));
        put_u16(&report[6], chunk);
        std::memcpy(&report[WHOLE_SCREEN_HEADER_LENGTH], jpeg.data() + offset, n);
        send(report.data(), report.size());
        offset += n;
    }
}

} // namespace

// The region is given in the coordinates of the screen's header size, which for the + XL is the
// turned 100 x 1200. The JPEG must already be turned and match the region; its dimensions are not
// compared here.
void for_each_region_report(const Model& model, const QRect& region, std::span<const uint8_t> jpeg,
                            const ReportSink& send) {
    const Screen& screen = model.screen;
    if (!screen.present() || screen.write != Screen::Write::Region)
        throw StreamDeckError(std::string(model.name) + " takes no region writes");
    // Staying inside the screen also keeps all four numbers non-negative and within 16 bits for
    // the header. On an 800 x 100 strip, x = 700 with width 100 passes and x = 701 does not.
    if (region.isEmpty() || !QRect(0, 0, screen.header_width, screen.header_height).contains(region))
        throw StreamDeckError("screen region outside the screen");
    const std::size_t capacity = GEN2_REPORT_LENGTH - REGION_HEADER_LENGTH;
    check_screen_image(jpeg, capacity);
    // Command 0x0C: 02 0C X(2) Y(2) W(2) H(2) LAST CHUNK(2) LEN(2) 00, then the JPEG. The chunk index comes before
    // the length here, unlike in the other image writes.
    std::vector<uint8_t> report(GEN2_REPORT_LENGTH);
    std::size_t offset = 0;
    for (uint32_t chunk = 0; offset < jpeg.size(); ++chunk) {
        const std::size_t n = std::min(capacity, jpeg.size() - offset);
        std::fill(report.begin(), report.end(), 0);
        report[0] = 0x02;
        report[1] = 0x0C;
        put_u16(&report[2], static_cast<uint32_t>(region.x()));
        put_u16(&report[4], static_cast<uint32_t>(region.y()));
        put_u16(&report[6], static_cast<uint32_t>(region.width()));
        put_u16(&report[8], static_cast<uint32_t>(region.height()));
        report[10] = offset + n == jpeg.size() ? 0x01 : 0x00;
        put_u16(&report[11], chunk);
        put_u16(&report[13], static_cast<uint32_t>(n));
        std::memcpy(&report[REGION_HEADER_LENGTH], jpeg.data() + offset, n);
        send(report.data(), report.size());
        offset += n;
    }
}

// Expects the bytes made by to_native_screen_format for the same model. A region-type screen is
// written as one region covering all of it.
void for_each_screen_report(const Model& model, std::span<const uint8_t> native, const ReportSink& send) {
    const Screen& screen = model.screen;
    if (!screen.present())
        throw StreamDeckError(std::string(model.name) + " has no screen besides its keys");
    if (screen.write == Screen::Write::Whole)
        for_each_whole_screen_report(native, send);
    else
        for_each_region_report(model, QRect(0, 0, screen.header_width, screen.header_height), native, send);
}

std::vector<std::vector<uint8_t>> region_reports(const Model& model, const QRect& region,
                                                 std::span<const uint8_t> jpeg) {
    std::vector<std::vector<uint8_t>> out;
    for_each_region_report(model, region, jpeg,
                           [&](const uint8_t* data, std::size_t length) { out.emplace_back(data, data + length); });
    return out;
}

std::vector<std::vector<uint8_t>> screen_reports(const Model& model, std::span<const uint8_t> native) {
    std::vector<std::vector<uint8_t>> out;
    for_each_screen_report(model, native,
                           [&](const uint8_t* data, std::size_t length) { out.emplace_back(data, data + length); });
    return out;
}

// The buffer has the model's full feature length, 32 bytes for gen-2 and 17 for the others, with
// the report id in byte 0 and zeros after the command.
std::vector<uint8_t> reset_report(const Model& model) {
    std::vector<uint8_t> r(static_cast<std::size_t>(model.feature_length), 0);
    if (model.family == Family::Gen2) {
        r[0] = 0x03;
        r[1] = 0x02;
    } else {
        r[0] = 0x0B;
        r[1] = 0x63;
        r[2] = 0x00;
    }
    return r;
}

std::vector<uint8_t> brightness_report(const Model& model, int percent) {
    // Clamped before narrowing to a byte; otherwise 300 would wrap to 44 instead of becoming 100.
    const auto value = static_cast<uint8_t>(std::clamp(percent, 0, 100));
    std::vector<uint8_t> r(static_cast<std::size_t>(model.feature_length), 0);
    if (model.family == Family::Gen2) {
        r[0] = 0x03;
        r[1] = 0x08;
        r[2] = value;
    } else {
        const uint8_t head[] = {0x05, 0x55, 0xAA, 0xD1, 0x01};
        std::memcpy(r.data(), head, sizeof head);
        // In the older families the value follows five fixed bytes, whereas gen-2 has it straight
        // after the two command bytes.
        r[5] = value;
    }
    return r;
}

uint8_t serial_report_id(const Model& model) { return model.family == Family::Gen2 ? 0x06 : 0x03; }

std::vector<uint8_t> sensor_color_report(const Model& model, int sensor, uint8_t red, uint8_t green, uint8_t blue) {
    // A model without sensors has a count of 0, so every index is refused for it. In the model
    // table only a gen-2 deck has sensors, hence the single report layout below.
    if (sensor < 0 || sensor >= model.sensors)
        throw StreamDeckError("sensor " + std::to_string(sensor) + " out of range (" + std::string(model.name) +
                              " has " + std::to_string(model.sensors) + ")");
    std::vector<uint8_t> r(static_cast<std::size_t>(model.feature_length), 0);
    r[0] = 0x03;
    r[1] = 0x06;
    // The device counts the sensors on from the keys: with first_sensor 8, sensor 1 is sent as 9.
    r[2] = static_cast<uint8_t>(model.first_sensor + sensor);
    r[3] = red;
    r[4] = green;
    r[5] = blue;
    return r;
}

// The reply must include its report id at byte 0. A reply too short to hold any text gives an
// empty string, not an error.
std::string parse_serial(const Model& model, const uint8_t* reply, std::size_t length) {
    if (model.family == Family::Gen2) {
        if (length < 2)
            return {};
        // Byte 1 holds the text length: a value of 12 reads bytes 2..13, or fewer if the reply
        // ends sooner or an unprintable byte comes first.
        return ascii_at(reply, length, 2, reply[1]);
    }
    // These replies carry no length that is used here; passing `length` as the count means up to
    // the end of the reply.
    return ascii_at(reply, length, 5, length);
}

std::string parse_firmware(const Model& model, const uint8_t* reply, std::size_t length) {
    if (model.family == Family::Gen2)
        return ascii_at(reply, length, 6, 8);
    return ascii_at(reply, length, 5, length);
}

// Returns one 0 or 1 per key, in the same key order the image functions take. nullopt means the
// report says nothing about the keys, which callers must not confuse with all keys released.
std::optional<std::vector<uint8_t>> parse_key_states(const Model& model, const uint8_t* report, std::size_t length) {
    // For gen-2 the minimum of 4 also guarantees that bytes 1 to 3 exist and that length - 4 below
    // cannot wrap around.
    if (length < static_cast<std::size_t>(model.min_input_length) || report[0] != 0x01)
        return std::nullopt;
    const int keys = model.key_count();
    std::vector<uint8_t> states(static_cast<std::size_t>(keys), 0);
    switch (model.family) {
    case Family::Gen2: {
        if (report[1] != 0x00)
            return std::nullopt; // dial or touch strip
        const std::size_t declared = report[2] | (static_cast<std::size_t>(report[3]) << 8);
        const std::size_t present = std::min(declared, length - 4);
        // A report cut short is dropped whole, so missing bytes are not taken for released keys:
        // 32 declared but only 20 held gives nothing on a 32-key deck.
        if (present < static_cast<std::size_t>(keys))
            return std::nullopt;
        // Bytes beyond the keys (the Neo's touch sensors) are not keys.
        for (int k = 0; k < keys; ++k)
            states[k] = report[4 + k] ? 1 : 0;
        break;
    }
    case Family::Mini:
    case Family::Original:
        if (length < 1 + static_cast<std::size_t>(keys))
            return std::nullopt;
        // The Mini's states are in key order; the Original's are mirrored by row, so its key 0 is
        // read from report[5].
        for (int k = 0; k < keys; ++k)
            states[k] = report[1 + native_key_index(model, k)] ? 1 : 0;
        break;
    }
    return states;
}

namespace {

// Gen-2 input: 01 CMD LEN(2), then the command's bytes.
constexpr std::size_t INPUT_HEADER_LENGTH = 4;
constexpr uint8_t INPUT_KEYS = 0x00;
constexpr uint8_t INPUT_TOUCH = 0x02;
constexpr uint8_t INPUT_DIALS = 0x03;
constexpr uint8_t DIAL_PRESS_STATES = 0x00;
constexpr uint8_t DIAL_ROTATION = 0x01;
// Touch: 01 02 LEN(2) TYPE FINGERS X(2) Y(2), and for a swipe X2(2) Y2(2).
constexpr std::size_t TOUCH_POINT_END = 10;
// A point takes four bytes, so the first one occupies bytes 6..9 and a swipe's end point bytes
// 10..13.
constexpr std::size_t TOUCH_SWIPE_END = 14;
constexpr uint8_t TOUCH_TAP = 0x01;
constexpr uint8_t TOUCH_LONG = 0x02;
constexpr uint8_t TOUCH_SWIPE = 0x03;

// Little-endian and unsigned, so the result is 0..65535. The caller must have checked that both
// bytes exist.
int u16_at(const uint8_t* at) { return at[0] | (at[1] << 8); }

} // namespace

// Everything starts as released, so a sensor or dial already held down gives a press event with
// the first report that shows it.
InputDecoder::InputDecoder(const Model& model)
    : model_(model), dials_down_(static_cast<std::size_t>(model.dials), 0),
      sensors_down_(static_cast<std::size_t>(model.sensors), 0) {}

// Unknown or malformed reports give an empty list. A key report yields only sensor changes here;
// its keys are read by parse_key_states. Reports must be passed in the order they arrived, since
// presses are found by comparing with the previous state.
std::vector<InputEvent> InputDecoder::decode(const uint8_t* report, std::size_t length) {
    std::vector<InputEvent> out;
    if (model_.family != Family::Gen2 || !report || length < INPUT_HEADER_LENGTH || report[0] != 0x01)
        return out;
    switch (report[1]) {
    case INPUT_KEYS:
        _sensors(report, length, out);
        break;
    case INPUT_TOUCH:
        _touch(report, length, out);
        break;
    case INPUT_DIALS:
        _dials(report, length, out);
        break;
    default:
        break;
    }
    return out;
}

void InputDecoder::_dials(const uint8_t* report, std::size_t length, std::vector<InputEvent>& out) {
    const auto dials = static_cast<std::size_t>(model_.dials);
    // The subtype, then a byte for every dial; a report that does not hold them all says nothing for sure.
    if (dials == 0 || length < INPUT_HEADER_LENGTH + 1 + dials)
        return;
    const uint8_t* values = report + INPUT_HEADER_LENGTH + 1;
    if (report[INPUT_HEADER_LENGTH] == DIAL_ROTATION) {
        for (std::size_t d = 0; d < dials; ++d) {
            // Rotation is relative and signed: 0x03 is 3 steps, 0xFF is -1. It needs no stored
            // state, and dials that did not move send 0 and are skipped.
            const int steps = static_cast<int8_t>(values[d]);
            if (steps != 0)
                out.push_back({InputEvent::Kind::DialTurned, static_cast<int>(d), steps, {}, {}});
        }
    } else if (report[INPUT_HEADER_LENGTH] == DIAL_PRESS_STATES) {
        for (std::size_t d = 0; d < dials; ++d) {
            // Reduced to 0 or 1 first, so two different non-zero values do not count as a change.
            const uint8_t down = values[d] ? 1 : 0;
            // Press reports give the state of all dials, not just the one that changed. After all
            // zeros, 00 01 00 00 yields a single press for dial 1, and the same report again
            // yields nothing.
            if (down == dials_down_[d])
                continue;
            dials_down_[d] = down;
            out.push_back({down ? InputEvent::Kind::DialPressed : InputEvent::Kind::DialReleased,
                           static_cast<int>(d),
                           0,
                           {},
                           {}});
        }
    }
}

void InputDecoder::_touch(const uint8_t* report, std::size_t length, std::vector<InputEvent>& out) const {
    const Screen& screen = model_.screen;
    if (screen.kind != Screen::Kind::Strip || length < TOUCH_POINT_END)
        return;
    // Points are strip pixels; one outside the strip is taken to its edge, so that whoever maps it to a part of
    // the strip never lands beyond it.
    const auto point = [&](std::size_t at) {
        // Limited by the size the operator sees, not the header size: x = 800 on an 800-pixel
        // strip becomes 799. The values are unsigned, so there is no lower limit to apply.
        return QPoint(std::min(u16_at(report + at), screen.width - 1),
                      std::min(u16_at(report + at + 2), screen.height - 1));
    };
    InputEvent event;
    // For a swipe this is where it starts; its end point is filled in below.
    event.position = point(6);
    switch (report[4]) {
    case TOUCH_TAP:
        event.kind = InputEvent::Kind::StripTapped;
        break;
    case TOUCH_LONG:
        event.kind = InputEvent::Kind::StripLongPressed;
        break;
    case TOUCH_SWIPE:
        // A swipe without its end point is dropped altogether and not reported as a tap.
        if (length < TOUCH_SWIPE_END)
            return;
        event.kind = InputEvent::Kind::StripSwiped;
        event.end = point(10);
        break;
    default:
        return;
    }
    out.push_back(event);
}

void InputDecoder::_sensors(const uint8_t* report, std::size_t length, std::vector<InputEvent>& out) {
    if (model_.sensors == 0)
        return;
    // As for the keys: the bytes the report declares and holds, and the sensors only when all of them are there.
    const std::size_t declared = u16_at(report + 2);
    // decode has already checked that the header is there, so the subtraction cannot wrap around.
    const std::size_t present = std::min(declared, length - INPUT_HEADER_LENGTH);
    const auto first = static_cast<std::size_t>(model_.first_sensor);
    const auto sensors = static_cast<std::size_t>(model_.sensors);
    // With first_sensor 8 and two sensors, ten state bytes are needed. A shorter report leaves the
    // stored states as they were, so it cannot cause a false release.
    if (present < first + sensors)
        return;
    for (std::size_t s = 0; s < sensors; ++s) {
        const uint8_t down = report[INPUT_HEADER_LENGTH + first + s] ? 1 : 0;
        if (down == sensors_down_[s])
            continue;
        // Stored only on a change, so a sensor held through many key reports gives one press and
        // later one release.
        sensors_down_[s] = down;
        out.push_back({down ? InputEvent::Kind::SensorPressed : InputEvent::Kind::SensorReleased,
                       static_cast<int>(s),
                       0,
                       {},
                       {}});
    }
}

} // namespace keyvane::streamdeck::reports
