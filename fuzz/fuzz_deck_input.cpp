// The input reports of a deck, as the reading thread meets them: any bytes, in reports of any length, for every
// model. The key-state parser and the decoder of dial, strip and sensor reports must read nothing past a report's
// end (the address sanitizer sees that), and what they make of it must fit the model: key states for its keys only,
// dials and sensors it has, presses and releases that alternate, turns of a non-zero count that fits one byte, and
// touch points inside its strip.
//
// Input: byte 0 chooses the model; then reports, each a length byte followed by that many bytes (a report longer
// than the rest of the input is cut there).

#include "fuzz_support.h"
#include "streamdeck/models.h"
#include "streamdeck/reports.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using keyvane::fuzz::check;
using namespace keyvane::streamdeck;
using Kind = reports::InputEvent::Kind;

void check_event(const Model& model, const reports::InputEvent& e, std::vector<bool>& dial_down,
                 std::vector<bool>& sensor_down) {
    const std::string what = "event " + std::to_string(static_cast<int>(e.kind)) + " index " + std::to_string(e.index);
    switch (e.kind) {
    case Kind::DialTurned:
        check(e.index >= 0 && e.index < model.dials, "turn of a dial the model does not have", what);
        check(e.steps != 0 && e.steps >= -128 && e.steps <= 127, "turn count", std::to_string(e.steps));
        break;
    case Kind::DialPressed:
    case Kind::DialReleased: {
        check(e.index >= 0 && e.index < model.dials, "press of a dial the model does not have", what);
        const bool down = e.kind == Kind::DialPressed;
        check(dial_down[static_cast<std::size_t>(e.index)] != down, "dial press and release do not alternate", what);
        dial_down[static_cast<std::size_t>(e.index)] = down;
        break;
    }
    case Kind::StripTapped:
    case Kind::StripLongPressed:
    case Kind::StripSwiped: {
        check(model.screen.kind == Screen::Kind::Strip, "touch on a model without a strip", what);
        const auto inside = [&](QPoint p) {
            return p.x() >= 0 && p.y() >= 0 && p.x() < model.screen.width && p.y() < model.screen.height;
        };
        check(inside(e.position) && (e.kind != Kind::StripSwiped || inside(e.end)), "touch point outside the strip",
              what);
        break;
    }
    case Kind::SensorPressed:
    case Kind::SensorReleased: {
        check(e.index >= 0 && e.index < model.sensors, "a sensor the model does not have", what);
        const bool down = e.kind == Kind::SensorPressed;
        check(sensor_down[static_cast<std::size_t>(e.index)] != down, "sensor press and release do not alternate",
              what);
        sensor_down[static_cast<std::size_t>(e.index)] = down;
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto models = all_models();
    const Model& model = models[data[0] % models.size()];
    reports::InputDecoder decoder(model);
    std::vector<bool> dial_down(static_cast<std::size_t>(model.dials), false);
    std::vector<bool> sensor_down(static_cast<std::size_t>(model.sensors), false);
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        // A copy of exactly the report's length, so that a read past it is one past an allocation.
        auto report = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
        std::copy(data + at, data + at + length, report.get());
        at += length;
        if (const auto states = reports::parse_key_states(model, report.get(), length)) {
            check(states->size() == static_cast<std::size_t>(model.key_count()), "key states for other keys");
            for (uint8_t s : *states)
                check(s == 0 || s == 1, "key state neither 0 nor 1");
        }
        for (const auto& event : decoder.decode(report.get(), length))
            check_event(model, event, dial_down, sensor_down);
    }
    return 0;
}
