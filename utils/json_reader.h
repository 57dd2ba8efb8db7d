// A fast reader for the JSON text of one framed message, building the same nlohmann::ordered_json value that
// nlohmann's own parser builds (same types, same key order, a repeated key keeps its first place and its last
// value). It reads straight from the caller's bytes and avoids nlohmann's per-character lexer, which dominates the
// cost of large messages. It handles only text it can read with certainty: anything else (invalid JSON, a number
// out of range, nesting deeper than MAX_DEPTH) makes it give up, and the caller parses with nlohmann, which then
// yields the value or the exact parse error. Owned by one framer; not thread-safe (it keeps scratch space).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class JsonReader {
public:
    using json = nlohmann::ordered_json;

    static constexpr int MAX_DEPTH = 128;

    // True with the value in `out` when `text` is one JSON value (surrounding whitespace allowed) that this reader
    // handles; false when the caller must parse it another way. `out` is unspecified after false.
    bool read(std::string_view text, json& out);
    // The length of the JSON value that `text` begins with (no whitespace before it), with the value in `out`; 0
    // when the text does not begin with a whole value that this reader handles (invalid, cut off, too deep).
    // Stops at the value's last byte, and on a failure no later than the first byte that cannot belong to JSON.
    std::size_t read_prefix(std::string_view text, json& out);

private:
    template <class Put>
    bool _value(int depth, Put& put);
    bool _object(json& out, int depth);
    bool _array(json& out, int depth);
    // A member name: a view of the input, or of `text` when the name has escapes.
    bool _key(std::string_view& key, std::string& text);
    bool _string(std::string& out);
    bool _escape(std::string& out);
    template <class Put>
    bool _number(Put& put);
    template <class T>
    void _put_member(json::object_t& object, std::string_view key, T&& value);
    static void _grow(json::object_t& object);
    bool _literal(std::string_view word);
    void _skip_space();

    const char* p_ = nullptr;
    const char* end_ = nullptr;
    // Elements of the arrays being read, innermost last; each array takes its own from the top when it closes, so
    // the space is reused and every array is allocated once at its final size.
    std::vector<json> elements_;
    // Members of the last object read at each depth: the room given to the next object there.
    std::array<std::size_t, MAX_DEPTH + 1> shapes_{};
};

} // namespace keyvane
