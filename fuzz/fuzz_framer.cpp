// The stream framer fed a byte stream cut into reads at random places. Three framers read the same reads:
//  - one without a size limit must find exactly the objects (and keep exactly the pending text) of the plain model
//    of the framing rules in tests/support/framing_model.h, which frames the whole stream again on every read,
//    each object the value that nlohmann's own parser makes of its text, down to the JSON types and the member
//    order;
//  - one with a small limit must never keep more than its limit, and must find the model's objects for that limit;
//  - and one that reads the whole stream at once must find the same objects: how the stream is cut never matters.
//
// Input: byte 0 chooses the small limit (1 to 256 bytes), bytes 1 to 4 seed the read sizes (0: the whole stream
// in one read), the rest is the stream.

#include "fuzz_support.h"
#include "tests/support/framing_model.h"
#include "utils/message_framer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using keyvane::MessageFramer;
using keyvane::fuzz::check;
using json = MessageFramer::json;

using keyvane::test::FramingModel;

// What the framer makes of one completed text: the parsed object, or nothing for invalid or too deeply nested JSON.
std::optional<json> expected_object(const FramingModel::Object& object) {
    if (object.too_deep)
        return std::nullopt;
    json parsed = json::parse(object.text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// The same value down to the JSON types (an unsigned 5 is not a signed 5, -0.0 is not 0.0) and the member order.
bool identical(const json& a, const json& b) {
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    switch (a.type()) {
    case json::value_t::object: {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !identical(*x, *y))
                return false;
        return true;
    }
    case json::value_t::array:
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!identical(a[i], b[i]))
                return false;
        return true;
    case json::value_t::number_float:
        return a.get<double>() == b.get<double>() && std::signbit(a.get<double>()) == std::signbit(b.get<double>());
    default:
        return a == b;
    }
}

bool identical(const std::vector<json>& a, const std::vector<json>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i]))
            return false;
    return true;
}

std::string dump_all(const std::vector<json>& objects) {
    std::string text;
    for (const json& o : objects)
        text += o.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return text;
}

// Read sizes from 0 to 63 bytes (empty reads included), from a small deterministic generator.
std::vector<std::string_view> cut(std::string_view stream, std::uint32_t seed) {
    std::vector<std::string_view> reads;
    if (seed == 0) {
        reads.push_back(stream);
        return reads;
    }
    std::uint32_t state = seed;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t size = std::min<std::size_t>(state % 64, stream.size() - pos);
        reads.push_back(stream.substr(pos, size));
        pos += size;
    }
    return reads;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    keyvane::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5)
        return 0;
    const std::size_t small_limit = 1 + data[0];
    const std::uint32_t seed = std::uint32_t(data[1]) | std::uint32_t(data[2]) << 8 | std::uint32_t(data[3]) << 16 |
                               std::uint32_t(data[4]) << 24;
    const std::string_view stream(reinterpret_cast<const char*>(data + 5), size - 5);

    MessageFramer unlimited(stream.size() + 1);
    MessageFramer limited(small_limit);
    std::vector<json> found, found_limited, expected, expected_limited;
    std::string so_far;
    std::size_t seen = 0, seen_limited = 0;

    for (std::string_view read : cut(stream, seed)) {
        for (json& o : unlimited.feed(read))
            found.push_back(std::move(o));
        for (json& o : limited.feed(read))
            found_limited.push_back(std::move(o));
        so_far.append(read);
        const FramingModel::Result r = FramingModel::frame(so_far, stream.size() + 1);
        for (; seen < r.objects.size(); ++seen) {
            std::optional<json> o = expected_object(r.objects[seen]);
            if (!o)
                continue;
            check(o->is_object(), "a framed text parses to something other than an object", r.objects[seen].text);
            expected.push_back(std::move(*o));
        }
        const FramingModel::Result rl = FramingModel::frame(so_far, small_limit);
        for (; seen_limited < rl.objects.size(); ++seen_limited)
            if (std::optional<json> o = expected_object(rl.objects[seen_limited]))
                expected_limited.push_back(std::move(*o));
        check(unlimited.buffer() == r.pending, "pending text differs from the model");
        check(limited.buffer() == rl.pending, "limited framer: pending text differs from the model");
        check(limited.buffer().size() <= small_limit, "the limited framer keeps more than its limit");
    }
    check(identical(found, expected), "objects differ from the model",
          dump_all(found) + "--- expected\n" + dump_all(expected));
    check(identical(found_limited, expected_limited), "limited framer: objects differ from the model",
          dump_all(found_limited) + "--- expected\n" + dump_all(expected_limited));

    if (seed != 0) {
        MessageFramer whole(stream.size() + 1);
        check(identical(whole.feed(stream), found), "the objects depend on how the stream is cut");
    }
    return 0;
}
