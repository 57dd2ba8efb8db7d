// The bytes the Stream Deck models speak: native key images (BMP or JPEG, oriented for the model), the output
// reports that carry them, the feature reports for reset, brightness, serial and firmware, and the decoding of
// key-state input reports. Pure functions of their arguments; usable from any thread.
#pragma once

#include "streamdeck/models.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyvane::streamdeck {

// A failure of the device layer above the HID transport (bad key index, an image that cannot be encoded, ...).
class StreamDeckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace reports {

constexpr std::size_t ORIGINAL_REPORT_LENGTH = 8191;
constexpr std::size_t ORIGINAL_HEADER_LENGTH = 16;
constexpr std::size_t MINI_REPORT_LENGTH = 1024;
constexpr std::size_t MINI_HEADER_LENGTH = 16;
constexpr std::size_t GEN2_REPORT_LENGTH = 1024;
constexpr std::size_t GEN2_HEADER_LENGTH = 8;
constexpr std::size_t BMP_HEADER_LENGTH = 54;
// Large enough for the input report of every family.
constexpr std::size_t INPUT_BUFFER_LENGTH = 512;
constexpr int JPEG_QUALITY = 90;

std::size_t output_report_length(Family family);
std::size_t output_header_length(Family family);

// Key numbers as the device counts them; only the Original counts each row from the right.
int native_key_index(const Model& model, int key);
int key_from_native_index(const Model& model, int native);

// R from S (see Transform). Both RGB888, square.
QImage apply_transform(const QImage& picture, Transform transform);
// A bottom-up, 24-bit BGR BMP of an RGB888 image, with the 54-byte header.
std::vector<uint8_t> encode_bmp(const QImage& image, int pixels_per_metre);
// A baseline JPEG of an RGB888 image, turned as `transform` says while it is encoded. Throws StreamDeckError.
std::vector<uint8_t> encode_jpeg(const QImage& image, Transform transform = Transform::None);
// The image in the model's native key format: scaled to the key size when it is not, oriented, encoded. A null
// image gives an all-black key. Throws StreamDeckError.
std::vector<uint8_t> to_native_format(const Model& model, const QImage& image);

// Splits a native image for `key` (0-based, row-major) into the model's output reports, each full length and
// zero-padded, and hands them over in order. Throws StreamDeckError for a key that the model does not have.
void for_each_image_report(const Model& model, int key, std::span<const uint8_t> native,
                           const std::function<void(const uint8_t* report, std::size_t length)>& send);
std::vector<std::vector<uint8_t>> image_reports(const Model& model, int key, std::span<const uint8_t> native);

// Feature reports to send, each exactly model.feature_length bytes.
std::vector<uint8_t> reset_report(const Model& model);
std::vector<uint8_t> brightness_report(const Model& model, int percent); // percent clamped to 0..100
uint8_t serial_report_id(const Model& model);

// Text out of a feature report reply (byte 0 = report id).
std::string parse_serial(const Model& model, const uint8_t* reply, std::size_t length);
std::string parse_firmware(const Model& model, const uint8_t* reply, std::size_t length);

// The pressed state (0/1) of every key, in key order, or nothing when the report is not a key-state report
// (dials, touch strip, something too short).
std::optional<std::vector<uint8_t>> parse_key_states(const Model& model, const uint8_t* report, std::size_t length);

} // namespace reports
} // namespace keyvane::streamdeck
