#include "utils/json_parser.h"

#include "utils/logging.h"

#include <algorithm>
#include <array>
#include <limits>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("json_parser");
    return logger;
}

// The bytes that change the scan state; everything else is skipped in bulk.
constexpr std::array<bool, 256> make_special() {
    std::array<bool, 256> t{};
    t[static_cast<unsigned char>('{')] = true;
    t[static_cast<unsigned char>('}')] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
    return t;
}
constexpr std::array<bool, 256> SPECIAL = make_special();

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
        const char c = p[i];
        if (escape_) {
            escape_ = false;
            ++i;
            continue;
        }
        if (c == '\\') {
            escape_ = true;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string_ = !in_string_;
            ++i;
            continue;
        }
        const std::size_t end = std::min(n, limit);
        if (in_string_) {
            ++i;
            while (i < end && p[i] != '"' && p[i] != '\\')
                ++i;
            continue;
        }
        if (c == '{') {
            if (depth_ == 0) {
                open_ = true;
                carried = false;
                start = i;
                limit = saturating_add(i, max_pending_);
            }
            ++depth_;
        } else if (c == '}') {
            --depth_;
            if (depth_ == 0 && open_) {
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
        } else {
            ++i;
            while (i < end && !SPECIAL[static_cast<unsigned char>(p[i])])
                ++i;
            continue;
        }
        ++i;
    }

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

} // namespace keyvane
