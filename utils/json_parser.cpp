#include "utils/json_parser.h"

#include "utils/logging.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("json_parser");
    return logger;
}

// 64 bytes at a time: one bit per byte (bit k for byte k) for each byte that matters to the framer.
constexpr std::size_t BLOCK = 64;
struct BlockMasks {
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    std::uint64_t open = 0;
    std::uint64_t close = 0;
};

#if defined(__SSE2__)
BlockMasks block_masks(const char* p) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
    BlockMasks m;
    for (int part = 0; part < 4; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        const auto bits = [&](__m128i c) {
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))))
                   << (16 * part);
        };
        m.quote |= bits(quote);
        m.backslash |= bits(backslash);
        m.open |= bits(open);
        m.close |= bits(close);
    }
    return m;
}
#else
// Portable form: eight bytes per word, each byte's match gathered into one bit.
std::uint64_t byte_bits(std::uint64_t word, unsigned char c) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, LOW7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = word ^ (ONES * c);
    const std::uint64_t zero = ~(((x & LOW7) + LOW7) | x | LOW7); // 0x80 in each byte that equals c
    return ((zero >> 7) * 0x0102040810204080ULL) >> 56;
}

BlockMasks block_masks(const char* p) {
    BlockMasks m;
    for (int w = 0; w < 8; ++w) {
        std::uint64_t word;
        std::memcpy(&word, p + 8 * w, sizeof word);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        m.quote |= byte_bits(word, '"') << (8 * w);
        m.backslash |= byte_bits(word, '\\') << (8 * w);
        m.open |= byte_bits(word, '{') << (8 * w);
        m.close |= byte_bits(word, '}') << (8 * w);
    }
    return m;
}
#endif

// The bytes of a block that a backslash escapes (the byte after each backslash that is not itself escaped).
// `carry` says on entry whether byte 0 is escaped and on return whether the next block's byte 0 is.
std::uint64_t escaped_bits(std::uint64_t backslash, bool& carry) {
    std::uint64_t escaped = carry ? 1 : 0;
    std::uint64_t escaping = backslash & ~escaped;
    carry = false;
    while (escaping) {
        const int k = std::countr_zero(escaping);
        if (k == 63) {
            carry = true;
            break;
        }
        escaped |= std::uint64_t(2) << k;
        escaping &= ~(std::uint64_t(3) << k);
    }
    return escaped;
}

// Bit k: the number of bits at or below k is odd.
std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The first `count` characters of UTF-8 text, never cutting a character in two.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > count)
            return text.substr(0, i);
    }
    return text;
}

// Whether objects and arrays nest deeper than `limit` in `text` (brackets inside strings do not count).
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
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
            if (++depth > limit)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

} // namespace

std::vector<JSONParser::json> JSONParser::feed(std::string_view data) {
    constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();
    std::vector<json> out;
    const char* p = data.data();
    const std::size_t n = data.size();

    // Where the open object began in `data`, unless it began in an earlier call (`carried`: its bytes so far are
    // in buffer_). `limit` is the index in `data` of the first byte the open object may not grow to.
    bool carried = open_ && !skipping_;
    std::size_t start = 0;
    std::size_t limit = carried ? max_pending_ - std::min(max_pending_, buffer_.size()) : NO_LIMIT;
    // The scan state lives in locals while scanning (stores through the bytes could otherwise alias the members).
    bool escape = escape_;
    bool in_string = in_string_;
    std::int64_t depth = depth_;

    // A brace outside strings at index i; returns whether the limit moved below `bound`.
    const auto structural = [&](std::size_t i, bool opening, std::size_t bound) {
        if (opening) {
            if (depth == 0) {
                open_ = true;
                carried = false;
                start = i;
                limit = saturating_add(i, max_pending_);
            }
            ++depth;
            return limit < bound;
        }
        --depth;
        if (depth == 0 && open_) {
            if (skipping_) {
                skipping_ = false;
            } else if (carried) {
                buffer_.append(p, i + 1);
                _parse(buffer_, out);
                buffer_.clear();
            } else {
                _parse(std::string_view(p + start, i + 1 - start), out);
            }
            open_ = false;
            carried = false;
            limit = NO_LIMIT;
        }
        return false;
    };

    std::size_t i = 0;
    while (i < n) {
        if (i >= limit) {
            // Too large: keep counting its braces so that framing resumes right after it, but keep nothing.
            log()->error("JSON object exceeds {} bytes, dropped", max_pending_);
            buffer_.clear();
            buffer_.shrink_to_fit();
            skipping_ = true;
            carried = false;
            limit = NO_LIMIT;
        }
        // Whole blocks that end before the limit: every quote, backslash and brace of the block at once.
        bool resume_bytewise = false;
        while (!resume_bytewise && i + BLOCK <= std::min(n, limit)) {
            const BlockMasks m = block_masks(p + i);
            const std::uint64_t escaped = escaped_bits(m.backslash, escape);
            const std::uint64_t inside = prefix_xor(m.quote & ~escaped) ^ (in_string ? ~std::uint64_t(0) : 0);
            in_string = (inside >> 63) != 0;
            const std::uint64_t outside = ~inside & ~escaped;
            const std::uint64_t opens = m.open & outside;
            for (std::uint64_t braces = (m.open | m.close) & outside; braces; braces &= braces - 1) {
                const int k = std::countr_zero(braces);
                if (structural(i + static_cast<std::size_t>(k), (opens >> k) & 1, i + BLOCK)) {
                    // A new object's limit falls inside this block: go on byte by byte right after its brace.
                    i += static_cast<std::size_t>(k) + 1;
                    escape = false;
                    in_string = false;
                    resume_bytewise = true;
                    break;
                }
            }
            if (!resume_bytewise)
                i += BLOCK;
        }
        if (i >= n || i >= limit)
            continue;
        const char c = p[i];
        if (escape) {
            escape = false;
            ++i;
            continue;
        }
        if (c == '\\') {
            escape = true;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            ++i;
            continue;
        }
        if (in_string) {
            ++i;
            continue;
        }
        if (c == '{' || c == '}')
            structural(i, c == '{', 0);
        ++i;
    }
    escape_ = escape;
    in_string_ = in_string;
    depth_ = depth;

    if (open_) {
        if (skipping_)
            buffer_.clear(); // nothing of a dropped object is kept; its scan state is
        else if (carried)
            buffer_.append(p, n);
        else
            buffer_.assign(p + start, n - start);
    } else {
        // Nothing is pending: whatever was scanned is consumed, and the next call starts with fresh counters.
        buffer_.clear();
        _fresh_counters();
    }
    return out;
}

void JSONParser::reset() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    open_ = false;
    skipping_ = false;
    _fresh_counters();
}

void JSONParser::_parse(std::string_view text, std::vector<json>& out) {
    json value;
    if (reader_.read(text, value)) {
        out.push_back(std::move(value));
        return;
    }
    // The fast reader gives up on deep nesting; nlohmann's values free themselves recursively, so refuse depths
    // that could exhaust the stack before handing the text to it.
    if (nests_deeper_than(text, MAX_NESTING_DEPTH)) {
        log()->error("JSON parse error: nesting deeper than {} levels", MAX_NESTING_DEPTH);
        log()->debug("Failed JSON: {}", utf8_prefix(text, 100));
        return;
    }
    try {
        out.push_back(json::parse(text.data(), text.data() + text.size()));
    } catch (const std::exception& e) {
        log()->error("JSON parse error: {}", e.what());
        log()->debug("Failed JSON: {}", utf8_prefix(text, 100));
    }
}

void JSONParser::_fresh_counters() {
    depth_ = 0;
    in_string_ = false;
    escape_ = false;
}

std::string_view json_block_scan() {
#if defined(__SSE2__)
    return "sse2";
#else
    return "portable";
#endif
}

} // namespace keyvane
