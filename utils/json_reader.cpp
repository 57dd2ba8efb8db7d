/*
 * A recursive-descent parse over one cursor, p_, which moves forward through the caller's bytes up
 * to end_. The public entry points set the cursor and call _value, which picks a routine by the
 * first byte; _object and _array call back into _value one level deeper. A finished value travels
 * outward through a `put` callback: into the result, into a member of the enclosing object, or
 * onto elements_, the stack that all open arrays share. False from any routine ends the whole read
 * and may leave the cursor and the stack midway, so each read sets both afresh.
 */
#include "utils/json_reader.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keyvane {
namespace {

using json = JsonReader::json;

// Bytes that end a run of plain string characters: the closing quote, an escape, a control character (not allowed
// in a JSON string) and the first byte of a UTF-8 sequence (checked one by one).
constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c)
        t[static_cast<std::size_t>(c)] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
    return t;
}
constexpr std::array<bool, 256> STRING_STOP = make_string_stops();

// The first string stop byte in [p, end): a run of plain string bytes is skipped 16 (SSE2) or 8 bytes at a time.
const char* skip_plain_string(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes 0x80..0xFF count as negative, so "below space" also catches them.
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmplt_epi8(v, space));
        // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: a quote at
        // byte 5 gives p + 5.
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0)
            return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    // Counting from the lowest bit finds the first byte in memory only where that byte is the
    // word's lowest; with another byte order the byte loop below does all the work.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // XOR makes a matching byte zero. Subtracting 1 then sets that byte's top bit, and the
            // `& ~` drops bytes whose top bit was set beforehand.
            const std::uint64_t quote = word ^ (ONES * '"');
            const std::uint64_t backslash = word ^ (ONES * '\\');
            // Lowest set bit exact: the borrow of these tests only spreads upwards from a true hit.
            const std::uint64_t hits = (((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
                                        ((word - ONES * 0x20) & ~word) | word) &
                                       HIGHS;
            // A hit is the top bit of its byte: a first stop at byte 2 gives bit 23, and 23 / 8 =
            // 2.
            if (hits != 0)
                return p + std::countr_zero(hits) / 8;
            p += 8;
        }
    }
#endif
    // Takes the tail that is shorter than one step. The cast matters where char is signed: a byte
    // from 0x80 up would otherwise be a negative index.
    while (p < end && !STRING_STOP[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence at `s` (shortest form, no surrogates, at most U+10FFFF), 0 when it
// is not one.
std::size_t utf8_length(const char* s, const char* end) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Tests the bound before reading, and the callers' && stops at the first failure, so a
    // sequence cut off by `end` gives 0 without a read past it. Byte 0 is read unchecked: `s` must
    // lie before `end`.
    const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
        return s + i < end && byte(i) >= lo && byte(i) <= hi;
    };
    const unsigned c = byte(0);
    if (c >= 0xC2 && c <= 0xDF)
        return in(1, 0x80, 0xBF) ? 2 : 0;
    // A second byte below 0xA0 would spell a code below U+0800, which has a two-byte form; the
    // 0x90 after 0xF0 likewise keeps out codes below U+10000.
    if (c == 0xE0)
        return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    // ED A0 would begin U+D800, the first surrogate.
    if (c == 0xED)
        return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0)
        return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    // F4 90 would begin U+110000, just past the last code point.
    if (c == 0xF4)
        return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// Does not check `cp`: _escape has already refused lone surrogates, and a pair yields at most
// U+10FFFF. Example: U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Four hex digits at `p` as a number, -1 when they are not.
long hex4(const char* p, const char* end) {
    if (end - p < 4)
        return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        // "20AC" goes 2, 32, 522, 8364. Four digits give at most 65535, so -1 cannot be mistaken
        // for a value.
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

inline void JsonReader::_skip_space() {
    const char* p = p_;
    // The single comparison with ' ' comes first because it rejects most bytes that start a token,
    // leaving the four exact tests for bytes that are probably whitespace.
    while (p < end_ && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
        ++p;
    p_ = p;
}

bool JsonReader::read(std::string_view text, json& out) {
    p_ = text.data();
    end_ = p_ + text.size();
    // A failed read can leave elements of unfinished arrays behind; they must not become part of
    // this one.
    elements_.clear();
    _skip_space();
    auto put = [&](auto&& value) { out = std::forward<decltype(value)>(value); };
    const bool ok = _value(0, put);
    if (!ok) {
        elements_.clear();
        return false;
    }
    _skip_space();
    // The value is already in `out` here, yet anything but whitespace after it still makes the
    // read fail: "1 2" gives false.
    return p_ == end_;
}

std::size_t JsonReader::read_prefix(std::string_view text, json& out) {
    p_ = text.data();
    end_ = p_ + text.size();
    elements_.clear();
    auto put = [&](auto&& value) { out = std::forward<decltype(value)>(value); };
    if (!_value(0, put)) {
        elements_.clear();
        return 0;
    }
    // A value takes at least one byte, so a success is never confused with the 0 of a failure.
    return static_cast<std::size_t>(p_ - text.data());
}

// Scalars are handed to `put` as C++ values, so that they are built once, where they are kept.
template <class Put>
bool JsonReader::_value(int depth, Put& put) {
    if (p_ >= end_)
        return false;
    switch (*p_) {
    case '{':
    case '[': {
        // Containers sit at depths 0 to MAX_DEPTH - 1. This bounds the recursion and also keeps
        // `depth` a valid index into shapes_.
        if (depth >= MAX_DEPTH)
            return false;
        json container;
        if (!(*p_ == '{' ? _object(container, depth) : _array(container, depth)))
            return false;
        put(std::move(container));
        return true;
    }
    case '"': {
        std::string text;
        if (!_string(text))
            return false;
        put(std::move(text));
        return true;
    }
    case 't':
        if (!_literal("true"))
            return false;
        put(true);
        return true;
    case 'f':
        if (!_literal("false"))
            return false;
        put(false);
        return true;
    case 'n':
        if (!_literal("null"))
            return false;
        put(nullptr);
        return true;
    default:
        return (*p_ == '-' || is_digit(*p_)) && _number(put);
    }
}

// A repeated key keeps the place of its first occurrence and takes the last value.
template <class T>
void JsonReader::_put_member(json::object_t& object, std::string_view key, T&& value) {
    for (auto& member : object) {
        if (member.first == key) {
            member.second = std::forward<T>(value);
            return;
        }
    }
    // Growing before the vector is full to overflowing keeps emplace_back from reallocating by
    // itself, which would bring back the copying that _grow avoids.
    if (object.size() == object.capacity())
        _grow(object);
    object.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<T>(value)));
}

void JsonReader::_grow(json::object_t& object) {
    // By hand: the vector's own growth would copy every value, since a member (its key is const) cannot be moved.
    json::object_t bigger;
    // Doubling needs a size of at least 1. That holds because _object reserves room for one member
    // or more, so a full object is never empty.
    bigger.reserve(object.size() * 2);
    for (auto& member : object)
        bigger.emplace_back(member.first, std::move(member.second));
    object.swap(bigger);
}

bool JsonReader::_object(json& out, int depth) {
    ++p_; // '{'
    _skip_space();
    out = json(json::value_t::object);
    // Points at the object that `out` owns, so members are built in place; `out` must not be
    // reassigned while this reference is in use.
    auto& object = *out.get_ptr<json::object_t*>();
    if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
    }
    // Objects at one depth mostly have as many members as the one before (the entries of a list): room for them.
    std::size_t& shape = shapes_[static_cast<std::size_t>(depth)];
    // An empty object returns earlier and leaves the shape alone, so 0 means that no object with
    // members has been read at this depth yet.
    object.reserve(shape ? shape : 4);
    for (;;) {
        // Also reached after a comma, so a trailing one, as in {"a":1,}, is refused here.
        if (p_ >= end_ || *p_ != '"')
            return false;
        std::string key_text; // only for a key with escapes
        std::string_view key;
        if (!_key(key, key_text))
            return false;
        _skip_space();
        if (p_ >= end_ || *p_ != ':')
            return false;
        ++p_;
        _skip_space();
        // `key` may view key_text, which lives until the end of this pass and so outlasts the
        // nested _value call. The member gets its own copy of the name.
        auto put = [&](auto&& value) { _put_member(object, key, std::forward<decltype(value)>(value)); };
        if (!_value(depth + 1, put))
            return false;
        _skip_space();
        if (p_ >= end_)
            return false;
        if (*p_ == ',') {
            ++p_;
            _skip_space();
            continue;
        }
        if (*p_ != '}')
            return false;
        ++p_;
        break;
    }
    shape = object.size();
    return true;
}

bool JsonReader::_array(json& out, int depth) {
    ++p_; // '['
    _skip_space();
    // Everything from this index up belongs to this array. In [1,[2,3],4] the inner array has base
    // 1, takes 2 and 3 off the stack when it closes, and is then pushed itself at index 1, between
    // 1 and 4.
    const std::size_t base = elements_.size();
    if (p_ < end_ && *p_ == ']') {
        ++p_;
        out = json::array();
        return true;
    }
    for (;;) {
        auto put = [&](auto&& value) { elements_.emplace_back(std::forward<decltype(value)>(value)); };
        if (!_value(depth + 1, put))
            return false;
        _skip_space();
        if (p_ >= end_)
            return false;
        if (*p_ == ',') {
            ++p_;
            _skip_space();
            continue;
        }
        if (*p_ != ']')
            return false;
        ++p_;
        break;
    }
    out = json(json::value_t::array);
    auto& array = *out.get_ptr<json::array_t*>();
    array.reserve(elements_.size() - base);
    for (std::size_t i = base; i < elements_.size(); ++i)
        array.push_back(std::move(elements_[i]));
    // Cuts the stack back to where this array found it, so that the enclosing array's elements are
    // on top again.
    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end());
    return true;
}

bool JsonReader::_key(std::string_view& key, std::string& text) {
    // Most keys are plain: the key is then the input's own bytes.
    const char* const run = p_ + 1;
    const char* p = skip_plain_string(run, end_);
    if (p < end_ && *p == '"') {
        key = std::string_view(run, static_cast<std::size_t>(p - run));
        p_ = p + 1;
        return true;
    }
    // An escape or a non-ASCII byte ended the plain run. p_ still stands on the opening quote, so
    // _string reads the name again from its start.
    if (!_string(text))
        return false;
    key = text;
    return true;
}

bool JsonReader::_string(std::string& out) {
    const char* p = p_ + 1; // after the opening quote
    const char* const end = end_;
    // `run` marks the first byte not yet copied to `out`. Plain bytes and checked UTF-8 sequences
    // only lengthen the run; it is copied at an escape or at the closing quote.
    const char* run = p;
    for (;;) {
        p = skip_plain_string(p, end);
        if (p >= end)
            return false;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            out.append(run, static_cast<std::size_t>(p - run));
            p_ = p + 1;
            return true;
        }
        if (c == '\\') {
            if (out.empty()) {
                // The first escape: room for the rest of the string at once (escapes only make it shorter).
                const char* q = p;
                // Stepping over two bytes at a backslash keeps an escaped quote from ending the
                // count.
                while (q < end && *q != '"')
                    q += *q == '\\' ? 2 : 1;
                out.reserve(static_cast<std::size_t>(q - run));
            }
            out.append(run, static_cast<std::size_t>(p - run));
            // _escape works on the member cursor: it expects p_ on the backslash and leaves it
            // after the escape, where the next run begins.
            p_ = p;
            if (!_escape(out))
                return false;
            p = run = p_;
            continue;
        }
        if (c < 0x20)
            return false;
        const std::size_t length = utf8_length(p, end);
        if (length == 0)
            return false;
        p += length;
    }
}

bool JsonReader::_escape(std::string& out) {
    if (end_ - p_ < 2)
        return false;
    const char kind = p_[1];
    p_ += 2;
    switch (kind) {
    case '"':
    case '\\':
    case '/':
        out += kind;
        return true;
    case 'b':
        out += '\b';
        return true;
    case 'f':
        out += '\f';
        return true;
    case 'n':
        out += '\n';
        return true;
    case 'r':
        out += '\r';
        return true;
    case 't':
        out += '\t';
        return true;
    case 'u':
        break;
    default:
        return false;
    }
    long cp = hex4(p_, end_);
    if (cp < 0)
        return false;
    p_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return false; // a low surrogate without its high one
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            return false;
        const long low = hex4(p_ + 2, end_);
        if (low < 0xDC00 || low > 0xDFFF)
            return false;
        p_ += 6;
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<std::uint32_t>(cp));
    return true;
}

template <class Put>
bool JsonReader::_number(Put& put) {
    const char* p = p_;
    const char* const end = end_;
    const char* const start = p;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    if (p >= end || !is_digit(*p))
        return false;
    // Up to 18 digits cannot overflow 64 bits; they are summed on the way.
    std::uint64_t magnitude = 0;
    const char* const digits = p;
    // A leading zero stands alone. For "012" the number ends after the 0, and read then fails on
    // the "12" that follows.
    if (*p == '0') {
        ++p;
    } else {
        while (p < end && is_digit(*p)) {
            magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
    }
    // For longer numbers `magnitude` may have wrapped, so it is used only when `small` holds; the
    // others are converted again from the text.
    const bool small = p - digits <= 18;
    bool fraction_or_exponent = false;
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !is_digit(*p))
            return false;
        while (p < end && is_digit(*p))
            ++p;
        fraction_or_exponent = true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (p >= end || !is_digit(*p))
            return false;
        while (p < end && is_digit(*p))
            ++p;
        fraction_or_exponent = true;
    }
    p_ = p;
    // Integers that do not fit (nlohmann reads them as floats) and floats out of range are left to nlohmann.
    if (!fraction_or_exponent) {
        // The sign picks the stored type: signed for a leading minus, unsigned otherwise. Of the
        // long ones, 18446744073709551615 still fits, while one more makes from_chars fail and the
        // reader give up.
        if (small) {
            if (negative)
                put(-static_cast<std::int64_t>(magnitude));
            else
                put(magnitude);
        } else if (negative) {
            std::int64_t value = 0;
            const auto [ptr, ec] = std::from_chars(start, p, value);
            if (ec != std::errc() || ptr != p)
                return false;
            put(value);
        } else {
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(start, p, value);
            if (ec != std::errc() || ptr != p)
                return false;
            put(value);
        }
        return true;
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(start, p, value);
    if (ec != std::errc() || ptr != p || !std::isfinite(value))
        return false;
    put(value);
    return true;
}

bool JsonReader::_literal(std::string_view word) {
    // The length test must come first, or memcmp could read past the end of the text.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return false;
    p_ += word.size();
    return true;
}

} // namespace keyvane
