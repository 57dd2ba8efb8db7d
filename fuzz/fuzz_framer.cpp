// The stream framer fed a byte stream cut into reads at random places. Three framers read the same reads:
//  - one without a size limit must find exactly the objects (and keep exactly the pending text) of a plain model of
//    the framing rules, which rescans the pending text from its opening brace on every read, each object the
//    value that nlohmann's own parser makes of its text, down to the JSON types and the member order;
//  - one with a small limit must find the same objects minus those longer than the limit, and never keep more;
//  - and when nothing outside an object can carry scan state from one read to the next (no quote, backslash or
//    stray closing brace there), how the stream is cut must not matter at all.
//
// Input: byte 0 chooses the small limit (1 to 256 bytes), bytes 1 to 4 seed the read sizes (0: the whole stream
// in one read), the rest is the stream.

#include "fuzz_support.h"
#include "utils/json_parser.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using keyvane::JSONParser;
using keyvane::fuzz::check;
using json = JSONParser::json;

// The framing rules as plainly as they can be written: append, rescan from the start with fresh counters, keep the
// text from a pending object's opening brace.
class ModelFramer {
public:
    struct Result {
        std::vector<std::string> texts; // every balanced object, valid JSON or not
        bool carried_state = false;     // a quote, backslash or stray '}' outside any object
    };

    Result feed(std::string_view data) {
        buffer_.append(data);
        Result result;
        std::int64_t depth = 0;
        bool in_string = false;
        bool escape = false;
        std::optional<std::size_t> start;
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
            const char c = buffer_[i];
            const bool outside = !start;
            if (escape) {
                escape = false;
                continue;
            }
            if (c == '\\' || c == '"' || (c == '}' && depth <= 0))
                result.carried_state = result.carried_state || outside;
            if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                in_string = !in_string;
            } else if (in_string) {
                continue;
            } else if (c == '{') {
                if (depth == 0)
                    start = i;
                ++depth;
            } else if (c == '}') {
                --depth;
                if (depth == 0 && start) {
                    result.texts.push_back(buffer_.substr(*start, i + 1 - *start));
                    start.reset();
                }
            }
        }
        if (start)
            buffer_.erase(0, *start);
        else
            buffer_.clear();
        return result;
    }

    const std::string& buffer() const { return buffer_; }

private:
    std::string buffer_;
};

// What the framer makes of one balanced text: the parsed object, or nothing for invalid or too deeply nested JSON.
std::optional<json> expected_object(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    if (deepest > JSONParser::MAX_NESTING_DEPTH)
        return std::nullopt;
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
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

    JSONParser unlimited(stream.size() + 1);
    JSONParser limited(small_limit);
    ModelFramer model;
    std::vector<json> found, found_limited, expected, expected_limited;
    bool carried_state = false;

    for (std::string_view read : cut(stream, seed)) {
        for (json& o : unlimited.feed(read))
            found.push_back(std::move(o));
        for (json& o : limited.feed(read))
            found_limited.push_back(std::move(o));
        ModelFramer::Result r = model.feed(read);
        carried_state = carried_state || r.carried_state;
        for (const std::string& text : r.texts) {
            std::optional<json> o = expected_object(text);
            if (!o)
                continue;
            check(o->is_object(), "a framed text parses to something other than an object", text);
            if (text.size() <= small_limit)
                expected_limited.push_back(*o);
            expected.push_back(std::move(*o));
        }
        check(unlimited.buffer() == model.buffer(), "pending text differs from the model");
        check(limited.buffer().size() <= small_limit, "the limited framer keeps more than its limit");
    }
    check(identical(found, expected), "objects differ from the model",
          dump_all(found) + "--- expected\n" + dump_all(expected));
    check(identical(found_limited, expected_limited), "limited framer: objects differ from the model",
          dump_all(found_limited) + "--- expected\n" + dump_all(expected_limited));

    if (!carried_state && seed != 0) {
        JSONParser whole(stream.size() + 1);
        check(identical(whole.feed(stream), found), "the objects depend on how the stream is cut");
    }
    return 0;
}
