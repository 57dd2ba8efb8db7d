#include "streamdeck/models.h"

#include <array>

namespace keyvane::streamdeck {

namespace {

// Points that are not settled for every unit yet are each decided here, once.

// Mini family orientation: transposed (rotate 90 degrees clockwise, then mirror left-right). Units in the field
// show the picture the right way up with this; the vendor text mentions only the rotation.
constexpr Transform MINI_TRANSFORM = Transform::Transpose;

// Feature reports: gen-2 takes exactly 32 bytes, the Original and the first Mini (0x0063) 17. The later Minis
// (0x0090, 0x00B3, 0x00B8) answer the serial request in 32 bytes but take brightness and reset as 17; reading
// falls back to 17 when 32 is refused.
constexpr int GEN2_FEATURE = 32;
constexpr int GEN1_FEATURE = 17;
constexpr int LATER_MINI_GET_FEATURE = 32;

// Firmware report of the Mini family: 0x04 on the Minis, 0xA1 on the 6-key module, each with the other as fallback.
constexpr uint8_t MINI_FIRMWARE = 0x04;
constexpr uint8_t MODULE6_FIRMWARE = 0xA1;

// The 2017 Original's input report: id + 15 key bytes at least (units may send 17); anything shorter is not a
// key report.
constexpr int ORIGINAL_MIN_INPUT = 16;

// + XL key image: 112 x 112 (one implementation uses 120).
constexpr int PLUS_XL_IMAGE = 112;

// The screens. The + XL's strip is turned a quarter counter-clockwise into a 100 x 1200 JPEG. Which size its
// region header must carry is not settled: one account gives the strip as the operator sees it (1200 x 100), the
// ones tested on the hardware give the turned JPEG's (100 x 1200), and the other was reported not to render. The
// device layer uses the portrait header; this is the one place that chooses it.
constexpr Screen PLUS_STRIP{Screen::Kind::Strip, 800, 100, Transform::None, Screen::Write::Region, 800, 100};
constexpr Screen PLUS_XL_STRIP{Screen::Kind::Strip,   1200, 100, Transform::Rotate90Ccw,
                               Screen::Write::Region, 100,  1200};
constexpr Screen NEO_INFO_BAR{Screen::Kind::InfoBar, 248, 58, Transform::Rotate180, Screen::Write::Whole, 0, 0};

// The Neo's sensors are state bytes 8 and 9 (report bytes 12 and 13), the left one first; colour indices 8 and 9.
constexpr int NEO_FIRST_SENSOR = 8;

constexpr int MINI_MIN_INPUT = 7; // id + 6 key bytes (the report is 65 bytes long)
constexpr int GEN2_MIN_INPUT = 4; // id, command, 2-byte length; the states follow
constexpr int ORIGINAL_PPM = 3780;
constexpr int MINI_PPM = 2835;

constexpr Model original(uint16_t pid, const char* name) {
    Model m{};
    m.product_id = pid;
    m.name = name;
    m.family = Family::Original;
    m.rows = 3;
    m.columns = 5;
    m.image_size = 72;
    m.transform = Transform::Rotate180;
    m.state_bytes = 15;
    m.min_input_length = ORIGINAL_MIN_INPUT;
    m.feature_length = GEN1_FEATURE;
    m.get_feature_length = GEN1_FEATURE;
    m.firmware_report = 0x04;
    m.firmware_fallback = 0;
    m.bmp_pixels_per_metre = ORIGINAL_PPM;
    m.dials = 0;
    m.sensors = 0;
    m.first_sensor = 0;
    return m;
}

constexpr Model mini(uint16_t pid, const char* name, int get_feature, uint8_t firmware, uint8_t fallback) {
    Model m{};
    m.product_id = pid;
    m.name = name;
    m.family = Family::Mini;
    m.rows = 2;
    m.columns = 3;
    m.image_size = 80;
    m.transform = MINI_TRANSFORM;
    m.state_bytes = 6;
    m.min_input_length = MINI_MIN_INPUT;
    m.feature_length = GEN1_FEATURE;
    m.get_feature_length = get_feature;
    m.firmware_report = firmware;
    m.firmware_fallback = fallback;
    m.bmp_pixels_per_metre = MINI_PPM;
    m.dials = 0;
    m.sensors = 0;
    m.first_sensor = 0;
    return m;
}

constexpr Model gen2(uint16_t pid, const char* name, int rows, int columns, int image, Transform transform,
                     int state_bytes) {
    Model m{};
    m.product_id = pid;
    m.name = name;
    m.family = Family::Gen2;
    m.rows = rows;
    m.columns = columns;
    m.image_size = image;
    m.transform = transform;
    m.state_bytes = state_bytes;
    m.min_input_length = GEN2_MIN_INPUT;
    m.feature_length = GEN2_FEATURE;
    m.get_feature_length = GEN2_FEATURE;
    m.firmware_report = 0x05;
    m.firmware_fallback = 0;
    m.bmp_pixels_per_metre = 0;
    m.dials = 0;
    m.sensors = 0;
    m.first_sensor = 0;
    return m;
}

constexpr Model with_screen(Model m, Screen screen, int dials, int sensors, int first_sensor) {
    m.screen = screen;
    m.dials = dials;
    m.sensors = sensors;
    m.first_sensor = first_sensor;
    return m;
}

using T = Transform;

constexpr std::array MODELS{
    original(0x0060, "Stream Deck Original"),
    mini(0x0063, "Stream Deck Mini", GEN1_FEATURE, MINI_FIRMWARE, MODULE6_FIRMWARE),
    mini(0x0090, "Stream Deck Mini MK.2", LATER_MINI_GET_FEATURE, MINI_FIRMWARE, MODULE6_FIRMWARE),
    mini(0x00B3, "Stream Deck Mini Discord", LATER_MINI_GET_FEATURE, MINI_FIRMWARE, MODULE6_FIRMWARE),
    mini(0x00B8, "Stream Deck Module 6", LATER_MINI_GET_FEATURE, MODULE6_FIRMWARE, MINI_FIRMWARE),
    gen2(0x006D, "Stream Deck Original V2", 3, 5, 72, T::Rotate180, 15),
    gen2(0x0080, "Stream Deck MK.2", 3, 5, 72, T::Rotate180, 15),
    gen2(0x00A5, "Stream Deck MK.2 (Scissor Keys)", 3, 5, 72, T::Rotate180, 15),
    gen2(0x00B9, "Stream Deck Module 15", 3, 5, 72, T::Rotate180, 15),
    gen2(0x006C, "Stream Deck XL", 4, 8, 96, T::Rotate180, 32),
    gen2(0x008F, "Stream Deck XL V2", 4, 8, 96, T::Rotate180, 32),
    gen2(0x00BA, "Stream Deck Module 32", 4, 8, 96, T::Rotate180, 32),
    // The Neo's state bytes 8 and 9 are its two touch sensors, which have no image and are not keys.
    with_screen(gen2(0x009A, "Stream Deck Neo", 2, 4, 96, T::Rotate180, 10), NEO_INFO_BAR, 0, 2, NEO_FIRST_SENSOR),
    with_screen(gen2(0x0084, "Stream Deck +", 2, 4, 120, T::None, 8), PLUS_STRIP, 4, 0, 0),
    with_screen(gen2(0x00C6, "Stream Deck + XL", 4, 9, PLUS_XL_IMAGE, T::Rotate90Ccw, 36), PLUS_XL_STRIP, 6, 0, 0),
};

} // namespace

std::span<const Model> all_models() { return MODELS; }

const Model* find_model(uint16_t product_id) {
    for (const Model& m : MODELS)
        if (m.product_id == product_id)
            return &m;
    return nullptr;
}

} // namespace keyvane::streamdeck
