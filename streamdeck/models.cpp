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

constexpr int MINI_MIN_INPUT = 7; // id + 6 key bytes (the report is 65 bytes long)
constexpr int GEN2_MIN_INPUT = 4; // id, command, 2-byte length; the states follow
constexpr int ORIGINAL_PPM = 3780;
constexpr int MINI_PPM = 2835;

using F = Family;
using T = Transform;

// clang-format off
constexpr std::array MODELS{
    //     pid     name                               family     r  c  px   transform       states min_in            feat          get_feat                firmware          fallback         ppm
    Model{0x0060, "Stream Deck Original",            F::Original, 3, 5, 72, T::Rotate180,   15, ORIGINAL_MIN_INPUT, GEN1_FEATURE, GEN1_FEATURE,           0x04,             0,               ORIGINAL_PPM},
    Model{0x0063, "Stream Deck Mini",                F::Mini,     2, 3, 80, MINI_TRANSFORM, 6,  MINI_MIN_INPUT,     GEN1_FEATURE, GEN1_FEATURE,           MINI_FIRMWARE,    MODULE6_FIRMWARE, MINI_PPM},
    Model{0x0090, "Stream Deck Mini MK.2",           F::Mini,     2, 3, 80, MINI_TRANSFORM, 6,  MINI_MIN_INPUT,     GEN1_FEATURE, LATER_MINI_GET_FEATURE, MINI_FIRMWARE,    MODULE6_FIRMWARE, MINI_PPM},
    Model{0x00B3, "Stream Deck Mini Discord",        F::Mini,     2, 3, 80, MINI_TRANSFORM, 6,  MINI_MIN_INPUT,     GEN1_FEATURE, LATER_MINI_GET_FEATURE, MINI_FIRMWARE,    MODULE6_FIRMWARE, MINI_PPM},
    Model{0x00B8, "Stream Deck Module 6",            F::Mini,     2, 3, 80, MINI_TRANSFORM, 6,  MINI_MIN_INPUT,     GEN1_FEATURE, LATER_MINI_GET_FEATURE, MODULE6_FIRMWARE, MINI_FIRMWARE,    MINI_PPM},
    Model{0x006D, "Stream Deck Original V2",         F::Gen2,     3, 5, 72, T::Rotate180,   15, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x0080, "Stream Deck MK.2",                F::Gen2,     3, 5, 72, T::Rotate180,   15, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x00A5, "Stream Deck MK.2 (Scissor Keys)", F::Gen2,     3, 5, 72, T::Rotate180,   15, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x00B9, "Stream Deck Module 15",           F::Gen2,     3, 5, 72, T::Rotate180,   15, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x006C, "Stream Deck XL",                  F::Gen2,     4, 8, 96, T::Rotate180,   32, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x008F, "Stream Deck XL V2",               F::Gen2,     4, 8, 96, T::Rotate180,   32, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x00BA, "Stream Deck Module 32",           F::Gen2,     4, 8, 96, T::Rotate180,   32, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    // The Neo's state bytes 8 and 9 are its two touch sensors, which have no image and are not keys.
    Model{0x009A, "Stream Deck Neo",                 F::Gen2,     2, 4, 96, T::Rotate180,   10, GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x0084, "Stream Deck +",                   F::Gen2,     2, 4, 120, T::None,       8,  GEN2_MIN_INPUT,     GEN2_FEATURE, GEN2_FEATURE,           0x05,             0,               0},
    Model{0x00C6, "Stream Deck + XL",                F::Gen2,     4, 9, PLUS_XL_IMAGE, T::Rotate90Ccw, 36, GEN2_MIN_INPUT, GEN2_FEATURE, GEN2_FEATURE,     0x05,             0,               0},
};
// clang-format on

} // namespace

std::span<const Model> all_models() { return MODELS; }

const Model* find_model(uint16_t product_id) {
    for (const Model& m : MODELS)
        if (m.product_id == product_id)
            return &m;
    return nullptr;
}

const char* family_name(Family family) {
    switch (family) {
    case Family::Original:
        return "gen-1 original";
    case Family::Mini:
        return "gen-1 mini";
    case Family::Gen2:
        return "gen-2";
    }
    return "unknown";
}

} // namespace keyvane::streamdeck
