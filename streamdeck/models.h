// The table of Stream Deck models the device layer drives: one row per USB product id, holding everything that
// differs between models (layout, key image size and orientation, report family and feature report details, the
// screen besides the keys, dials and touch sensors).
// Constant data; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace keyvane::streamdeck {

constexpr uint16_t ELGATO_VENDOR_ID = 0x0FD9;

// The three wire protocols. Gen-1 Original and Mini take BMP key images, gen-2 takes JPEG.
enum class Family { Original, Mini, Gen2 };

// What is done to the picture as the user should see it (S) before encoding (R); N is the key image size.
enum class Transform {
    None,       // R = S
    Rotate180,  // R(x, y) = S(N-1-x, N-1-y)
    Transpose,  // R(x, y) = S(y, x)
    Rotate90Ccw // R(x, y) = S(N-1-y, x)
};

// A screen besides the keys: the touch strip of the + and + XL, the info bar of the Neo.
struct Screen {
    enum class Kind { None, Strip, InfoBar };
    // How a picture reaches it: command 0x0C writes a region (x, y, w, h in the header), command 0x0B always the
    // whole screen.
    enum class Write { Region, Whole };

    Kind kind = Kind::None;
    int width = 0;  // as the operator sees it
    int height = 0; //
    // The picture S (width W x height H) turned into the JPEG R: Rotate180 R(x, y) = S(W-1-x, H-1-y), Rotate90Ccw
    // R(x, y) = S(W-1-y, x), where R is H wide and W tall.
    Transform transform = Transform::None;
    Write write = Write::Whole;
    // The size a region write of the whole screen gives in its header (Region only).
    int header_width = 0;
    int header_height = 0;

    bool present() const { return kind != Kind::None; }
};

struct Model {
    uint16_t product_id;
    const char* name; // the display name shown to the user
    Family family;
    int rows;
    int columns;
    int image_size; // key images are image_size x image_size pixels
    Transform transform;
    int state_bytes;           // key-state bytes in an input report (more than the keys where sensors follow them)
    int min_input_length;      // shortest input report accepted as a key report, report id included
    int feature_length;        // length of every feature report sent, report id included
    int get_feature_length;    // buffer for reading feature reports; on failure retried with feature_length
    uint8_t firmware_report;   // feature report that holds the firmware version
    uint8_t firmware_fallback; // tried when the first one fails; 0 = none
    int bmp_pixels_per_metre;  // BMP header resolution (BMP families only)
    Screen screen;             // kind None: no screen besides the keys
    int dials;                 // dial input reports carry one byte per dial, dial 0 the leftmost
    int sensors;               // touch sensors, whose states follow the keys' in the key-state report
    // The sensors' first state byte (counted among the state bytes, after the keys) and, the same number, the index
    // of the left sensor in the colour feature report; the right one follows.
    int first_sensor;

    int key_count() const { return rows * columns; }
    bool uses_jpeg() const { return family == Family::Gen2; }
};

// Every model with LCD keys. Devices of the vendor without LCD keys (the Pedal, ...) are not in it.
std::span<const Model> all_models();
// The model of a product id, or nullptr when it is not a deck with LCD keys.
const Model* find_model(uint16_t product_id);

} // namespace keyvane::streamdeck
