#include "utils/message_framer.h"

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

// Where a string's plain run ends: the first quote or backslash in [p, end), 16 bytes at a time where SSE2 is there.
const char* find_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (mask != 0)
            return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\')
        ++p;
    return p;
}

// Bytes that may belong to a number or to true, false and null. Checked loosely: the parser has the last word on
// a complete object, the framer only has to notice text that can never become JSON.
constexpr std::array<bool, 256> make_scalar_bytes() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    t[static_cast<unsigned char>('+')] = true;
    t[static_cast<unsigned char>('-')] = true;
    t[static_cast<unsigned char>('.')] = true;
    return t;
}
constexpr std::array<bool, 256> SCALAR_BYTE = make_scalar_bytes();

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

constexpr std::size_t NPOS = std::string_view::npos;

} // namespace

MessageFramer::MessageFramer(std::size_t max_pending_bytes)
    : max_pending_(max_pending_bytes), limiter_(std::make_unique<logging::LogLimiter>(log())) {}
MessageFramer::~MessageFramer() = default;
MessageFramer::MessageFramer(MessageFramer&&) noexcept = default;
MessageFramer& MessageFramer::operator=(MessageFramer&&) noexcept = default;

std::vector<MessageFramer::json> MessageFramer::feed(std::string_view data) {
    std::vector<json> out;
    out.reserve(last_count_); // reads of a steady stream complete about as many objects each
    // Where bytes of an object carried into `data` begin: 0, or after a spoiled object whose search for the next
    // start ended inside an object.
    std::size_t carry_from = 0;
    if (open_ && !skipping_) {
        carried_ = true;
        limit_ = max_pending_ > buffer_.size() ? max_pending_ - buffer_.size() : 0;
    } else if (open_) {
        limit_ = NPOS;
    }
    std::size_t work = 0; // bytes searched again in this call
    std::size_t pos = 0;
    for (;;) {
        const std::size_t bad = _scan(data, pos, carry_from, out, true);
        if (bad == NPOS)
            break;
        bool restart_at_bad = false;
        std::string replay = _give_up(data, bad, carry_from, work, restart_at_bad, true);
        pos = restart_at_bad ? bad : bad + 1;
        // The spoiled object's bytes after its brace, searched for the next object; they may spoil again, and the
        // bytes after that point join the next search.
        while (!replay.empty()) {
            const std::size_t again = _scan(replay, 0, 0, out, false);
            if (again == NPOS) {
                if (open_ && !skipping_) {
                    buffer_.assign(replay, start_);
                    carried_ = true;
                    limit_ = pos + (max_pending_ > buffer_.size() ? max_pending_ - buffer_.size() : 0);
                    carry_from = pos;
                }
                break;
            }
            bool restart = false;
            std::string next = _give_up(replay, again, 0, work, restart, false);
            next.append(replay, restart ? again : again + 1);
            replay = std::move(next);
        }
    }
    last_count_ = std::min<std::size_t>(out.size(), 1024);
    if (open_ && !skipping_) {
        if (carried_)
            buffer_.append(data.data() + carry_from, data.size() - carry_from);
        else
            buffer_.assign(data.data() + start_, data.size() - start_);
    } else {
        buffer_.clear(); // nothing of a dropped object is kept; its scan state is
    }
    return out;
}

std::string MessageFramer::_give_up(std::string_view view, std::size_t bad, std::size_t carry_from, std::size_t& work,
                                    bool& restart_at_bad, bool report) {
    // The bytes of the object before `bad`; nothing is known of a dropped one.
    const std::size_t spoiled = skipping_ ? 0 : carried_ ? buffer_.size() + (bad - carry_from) : bad - start_;
    if (report && skipping_) {
        limiter_->log(spdlog::level::warn, "Framing resynchronised",
                      "Framing resynchronised: a dropped object cannot become valid JSON, skipped to the next object");
    } else if (report) {
        limiter_->log(spdlog::level::warn, "Framing resynchronised",
                      "Framing resynchronised: {} bytes cannot become valid JSON, skipped to the next object",
                      spoiled + 1);
        log()->debug("Spoiled JSON: {}",
                     logging::printable(utf8_prefix(carried_ ? std::string_view(buffer_) : view.substr(start_), 100)));
    }
    std::string replay;
    restart_at_bad = false;
    if (!skipping_ && spoiled <= MAX_RESCAN_BYTES && work + spoiled <= MAX_RESCAN_WORK) {
        if (carried_) {
            replay.assign(buffer_, 1);
            replay.append(view.data() + carry_from, bad + 1 - carry_from);
        } else {
            replay.assign(view.data() + start_ + 1, bad - start_);
        }
        work += replay.size();
    } else {
        restart_at_bad = view[bad] == '{';
    }
    _close_object();
    return replay;
}

void MessageFramer::_open(std::size_t at) {
    open_ = true;
    carried_ = false;
    skipping_ = false;
    start_ = at;
    limit_ = saturating_add(at, max_pending_);
    stack_.assign(1, '{');
    was_too_deep_ = false;
    expect_ = Expect::KeyOrClose;
    in_string_ = false;
    key_string_ = false;
    escape_ = false;
    in_scalar_ = false;
}

void MessageFramer::_close_object() {
    open_ = false;
    carried_ = false;
    skipping_ = false;
    buffer_.clear();
    if (stack_.capacity() > 4 * static_cast<std::size_t>(MAX_NESTING_DEPTH))
        std::string().swap(stack_); // a hostile depth is not kept for the rest of the connection
    else
        stack_.clear();
    was_too_deep_ = false;
    in_string_ = false;
    escape_ = false;
    in_scalar_ = false;
}

// The common bytes of an open object with its syntax state in locals: strings, whitespace, scalars, colons,
// commas and brackets that neither complete the object nor nest too deep. Stops at `end` or at the first byte it
// leaves to _scan.
std::size_t MessageFramer::_fast(const char* p, std::size_t i, std::size_t end) {
    Expect expect = expect_;
    bool in_string = in_string_, key = key_string_, in_scalar = in_scalar_;
    const auto value_next = [&] { return expect == Expect::Value || expect == Expect::ValueOrClose; };
    bool stop = false;
    while (i < end && !stop) {
        if (in_string) {
            i = static_cast<std::size_t>(find_quote_or_backslash(p + i, p + end) - p);
            if (i >= end)
                break;
            if (p[i] == '\\') {
                if (i + 1 >= end) {
                    escape_ = true; // the escaped byte comes with the next view
                    i = end;
                    break;
                }
                i += 2;
                continue;
            }
            in_string = false;
            expect = key ? Expect::Colon : Expect::After;
            ++i;
            continue;
        }
        const char c = p[i];
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            in_scalar = false;
            break;
        case '"':
            if (expect == Expect::Key || expect == Expect::KeyOrClose)
                key = true;
            else if (value_next())
                key = false;
            else
                stop = true;
            in_string = !stop;
            in_scalar = false;
            break;
        case ':':
            stop = expect != Expect::Colon;
            expect = stop ? expect : Expect::Value;
            in_scalar = false;
            break;
        case ',':
            stop = expect != Expect::After;
            if (!stop)
                expect = stack_.back() == '{' ? Expect::Key : Expect::Value;
            in_scalar = false;
            break;
        case '{':
        case '[':
            stop = !value_next() || stack_.size() >= static_cast<std::size_t>(MAX_NESTING_DEPTH);
            if (!stop) {
                stack_ += c;
                expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
                in_scalar = false;
            }
            break;
        case '}':
        case ']': {
            const bool object = c == '}';
            stop = stack_.size() <= 1 || stack_.back() != (object ? '{' : '[') ||
                   !(expect == Expect::After || expect == (object ? Expect::KeyOrClose : Expect::ValueOrClose));
            if (!stop) {
                stack_.pop_back();
                expect = Expect::After;
                in_scalar = false;
            }
            break;
        }
        default:
            if (!SCALAR_BYTE[static_cast<unsigned char>(c)]) {
                stop = true;
            } else if (value_next()) {
                in_scalar = true;
                expect = Expect::After;
            } else {
                stop = !(expect == Expect::After && in_scalar);
            }
        }
        if (!stop)
            ++i;
    }
    expect_ = expect;
    in_string_ = in_string;
    key_string_ = key;
    in_scalar_ = in_scalar;
    return i;
}

std::size_t MessageFramer::_scan(std::string_view view, std::size_t i, std::size_t carry_from, std::vector<json>& out,
                                 bool whole_first) {
    const char* p = view.data();
    const std::size_t n = view.size();
    // Past the view's last closing brace no object can complete in it: the one cut off at the end of a read is
    // not offered to the reader. Found once per call, from the end, and only when an object starts.
    std::size_t last_close = NPOS;
    while (i < n) {
        if (!open_) {
            const void* brace = std::memchr(p + i, '{', n - i);
            if (!brace)
                return NPOS; // bytes outside objects are discarded
            i = static_cast<std::size_t>(static_cast<const char*>(brace) - p);
            if (whole_first && last_close == NPOS) {
                last_close = n;
                while (last_close > i && p[last_close - 1] != '}')
                    --last_close;
            }
            if (whole_first && i < last_close) {
                // Most objects arrive whole and valid: the reader then checks and builds them in one pass, which
                // the byte-wise check below would only repeat. It stops where that check would have stopped at
                // the latest, so no byte is read more than twice.
                json value;
                const std::size_t used = reader_.read_prefix(view.substr(i, std::min(n - i, max_pending_)), value);
                if (used > 0) {
                    out.push_back(std::move(value));
                    i += used;
                    continue;
                }
            }
            _open(i);
            ++i;
            continue;
        }
        if (!skipping_ && i >= limit_) {
            // Too large: keep checking it so that framing resumes right after it, but keep nothing. One already
            // nested too deep for delivery ends here instead: brackets it never closes would keep it open for
            // good, deafening the stream.
            log()->error("JSON object exceeds {} bytes, dropped", max_pending_);
            buffer_.clear();
            buffer_.shrink_to_fit();
            if (was_too_deep_) {
                _close_object();
                continue; // this byte is the first outside it
            }
            skipping_ = true;
            carried_ = false;
        }
        if (!escape_) {
            const std::size_t end = skipping_ ? n : std::min(n, limit_);
            i = _fast(p, i, end);
            if (i >= end)
                continue;
            // The byte at i needs the full rules: it completes the object, nests too deep or spoils it.
        }
        if (in_string_) {
            if (escape_) {
                escape_ = false;
                ++i;
                continue;
            }
            const std::size_t end = skipping_ ? n : std::min(n, limit_);
            i = static_cast<std::size_t>(find_quote_or_backslash(p + i, p + end) - p);
            if (i >= end)
                continue;
            if (p[i] == '\\') {
                escape_ = true;
            } else {
                in_string_ = false;
                expect_ = key_string_ ? Expect::Colon : Expect::After;
            }
            ++i;
            continue;
        }
        const char c = p[i];
        bool ok = true;
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            in_scalar_ = false;
            break;
        case '"':
            if (expect_ == Expect::Key || expect_ == Expect::KeyOrClose)
                key_string_ = true;
            else if (expect_ == Expect::Value || expect_ == Expect::ValueOrClose)
                key_string_ = false;
            else
                ok = false;
            in_string_ = ok;
            in_scalar_ = false;
            break;
        case ':':
            ok = expect_ == Expect::Colon;
            expect_ = Expect::Value;
            in_scalar_ = false;
            break;
        case ',':
            ok = expect_ == Expect::After;
            expect_ = stack_.back() == '{' ? Expect::Key : Expect::Value;
            in_scalar_ = false;
            break;
        case '{':
        case '[':
            ok = expect_ == Expect::Value || expect_ == Expect::ValueOrClose;
            in_scalar_ = false;
            if (!ok)
                break;
            if (stack_.size() >= static_cast<std::size_t>(MAX_NESTING_DEPTH)) {
                // Too deep to be delivered, but still checked level by level, so that its end (or the byte that
                // spoils it) is found. One already too large ends here: it is dropped either way, and its
                // nesting is not followed without bound.
                if (skipping_) {
                    _close_object();
                    continue; // this byte is the first outside it
                }
                was_too_deep_ = true;
            }
            stack_ += c;
            expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
            break;
        case '}':
        case ']': {
            const bool object = c == '}';
            ok = stack_.back() == (object ? '{' : '[') &&
                 (expect_ == Expect::After || expect_ == (object ? Expect::KeyOrClose : Expect::ValueOrClose));
            in_scalar_ = false;
            if (!ok)
                break;
            stack_.pop_back();
            expect_ = Expect::After;
            if (stack_.empty()) {
                if (skipping_) {
                    // Its drop was logged when it grew too large.
                } else if (was_too_deep_) {
                    limiter_->log(spdlog::level::err, "JSON parse error",
                                  "JSON parse error: nesting deeper than {} levels", MAX_NESTING_DEPTH);
                } else if (carried_) {
                    buffer_.append(p + carry_from, i + 1 - carry_from);
                    _parse(buffer_, out);
                } else {
                    _parse(view.substr(start_, i + 1 - start_), out);
                }
                _close_object();
            }
            break;
        }
        default:
            if (!SCALAR_BYTE[static_cast<unsigned char>(c)]) {
                ok = false;
            } else if (expect_ == Expect::Value || expect_ == Expect::ValueOrClose) {
                in_scalar_ = true;
                expect_ = Expect::After;
            } else {
                ok = expect_ == Expect::After && in_scalar_;
            }
        }
        if (!ok)
            return i;
        ++i;
    }
    return NPOS;
}

void MessageFramer::reset() {
    _close_object();
    buffer_.shrink_to_fit();
}

void MessageFramer::_parse(std::string_view text, std::vector<json>& out) {
    json value;
    if (reader_.read(text, value)) {
        out.push_back(std::move(value));
        return;
    }
    // The fast reader gives up on deep nesting; nlohmann's values free themselves recursively, so refuse depths
    // that could exhaust the stack before handing the text to it.
    if (nests_deeper_than(text, MAX_NESTING_DEPTH)) {
        limiter_->log(spdlog::level::err, "JSON parse error", "JSON parse error: nesting deeper than {} levels",
                      MAX_NESTING_DEPTH);
        log()->debug("Failed JSON: {}", logging::printable(utf8_prefix(text, 100)));
        return;
    }
    try {
        out.push_back(json::parse(text.data(), text.data() + text.size()));
    } catch (const std::exception& e) {
        limiter_->log(spdlog::level::err, "JSON parse error", "JSON parse error: {}", logging::printable(e.what()));
        log()->debug("Failed JSON: {}", logging::printable(utf8_prefix(text, 100)));
    }
}

std::string_view json_block_scan() {
#if defined(__SSE2__)
    return "sse2";
#else
    return "portable";
#endif
}

} // namespace keyvane
