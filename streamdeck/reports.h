// The bytes the Stream Deck models speak: native key and screen images (BMP or JPEG, oriented for the model), the
// output reports that carry them, the feature reports for reset, brightness, serial, firmware and sensor lights, and
// the decoding of input reports (keys, dials, the touch strip, touch sensors). Pure functions of their arguments,
// usable from any thread; an InputDecoder keeps the states it compares with and belongs to one reading thread.
#pragma once

#include "streamdeck/models.h"

#include <QImage>
#include <QPoint>
#include <QRect>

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
// The screen's output reports: the region write (command 0x0C) has a 16-byte header, the whole-screen write
// (command 0x0B) the key image's 8 bytes; both are 1024 bytes long.
constexpr std::size_t REGION_HEADER_LENGTH = 16;
constexpr std::size_t WHOLE_SCREEN_HEADER_LENGTH = 8;

std::size_t output_report_length(Family family);
std::size_t output_header_length(Family family);

// Key numbers as the device counts them; only the Original counts each row from the right.
int native_key_index(const Model& model, int key);
int key_from_native_index(const Model& model, int native);

// R from S (see Transform), RGB888; for a picture that is not square see Screen::transform.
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

// The picture in the native format of the model's screen: scaled to the screen's size when it is not, turned, a
// baseline JPEG. A null image gives an all-black screen. Throws StreamDeckError (also for a model without a screen).
std::vector<uint8_t> to_native_screen_format(const Model& model, const QImage& image);
// The output reports of a region write (command 0x0C) of a JPEG of exactly region's size, in the header's
// coordinates (Screen::header_width x header_height), each 1024 bytes and zero-padded, handed over in order. Throws
// StreamDeckError for a model whose screen takes no region writes, a region outside it, or an empty image.
void for_each_region_report(const Model& model, const QRect& region, std::span<const uint8_t> jpeg,
                            const std::function<void(const uint8_t* report, std::size_t length)>& send);
// The output reports that carry a native image to the whole screen: one region write of all of it, or the
// whole-screen write (command 0x0B), as the model takes it. Throws StreamDeckError as above.
void for_each_screen_report(const Model& model, std::span<const uint8_t> native,
                            const std::function<void(const uint8_t* report, std::size_t length)>& send);
std::vector<std::vector<uint8_t>> region_reports(const Model& model, const QRect& region,
                                                 std::span<const uint8_t> jpeg);
std::vector<std::vector<uint8_t>> screen_reports(const Model& model, std::span<const uint8_t> native);

// Feature reports to send, each exactly model.feature_length bytes.
std::vector<uint8_t> reset_report(const Model& model);
std::vector<uint8_t> brightness_report(const Model& model, int percent); // percent clamped to 0..100
uint8_t serial_report_id(const Model& model);
// The light of touch sensor `sensor` (0: the left one). Throws StreamDeckError for a sensor the model does not have.
std::vector<uint8_t> sensor_color_report(const Model& model, int sensor, uint8_t red, uint8_t green, uint8_t blue);

// Text out of a feature report reply (byte 0 = report id).
std::string parse_serial(const Model& model, const uint8_t* reply, std::size_t length);
std::string parse_firmware(const Model& model, const uint8_t* reply, std::size_t length);

// The pressed state (0/1) of every key, in key order, or nothing when the report is not a key-state report
// (dials, touch strip, something too short).
std::optional<std::vector<uint8_t>> parse_key_states(const Model& model, const uint8_t* report, std::size_t length);

// What a deck reports besides its keys.
struct InputEvent {
    enum class Kind {
        DialTurned,       // `index` by `steps` (positive: clockwise)
        DialPressed,      // `index`
        DialReleased,     // `index`
        StripTapped,      // at `position`
        StripLongPressed, // at `position`
        StripSwiped,      // from `position` to `end`
        SensorPressed,    // `index`, 0 the left one
        SensorReleased,   // `index`
    };
    Kind kind = Kind::DialTurned;
    int index = 0;
    int steps = 0;
    QPoint position; // strip pixels as the operator sees the strip, kept inside it
    QPoint end;

    bool operator==(const InputEvent&) const = default;
};

// Turns a deck's input reports into dial, strip and sensor events. Dial and sensor reports give the state of every
// dial or sensor, so presses and releases are found by comparing with the report before (all up at the start).
// Keys are not its business (parse_key_states). Reports it does not know, and short or malformed ones, give no
// event; no byte past `length` is read.
class InputDecoder {
public:
    explicit InputDecoder(const Model& model);
    std::vector<InputEvent> decode(const uint8_t* report, std::size_t length);

private:
    void _dials(const uint8_t* report, std::size_t length, std::vector<InputEvent>& out);
    void _touch(const uint8_t* report, std::size_t length, std::vector<InputEvent>& out) const;
    void _sensors(const uint8_t* report, std::size_t length, std::vector<InputEvent>& out);

    const Model& model_;
    std::vector<uint8_t> dials_down_;
    std::vector<uint8_t> sensors_down_;
};

} // namespace reports
} // namespace keyvane::streamdeck
