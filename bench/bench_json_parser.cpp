// Framing cost of the incoming stream: a 1 MiB Configuration message, a stream of 10,000 small State messages and
// realistic traffic (a greeting, then 5,000 small States), all delivered in 4096-byte reads, through our framer,
// through a framer that rescans its pending object from the opening brace at every read, and through the previous
// framer (braces counted, no syntax check of an open object). Each figure runs until the framer has returned the parsed
// messages and they have been freed again.
#include "bench_support.h"
#include "utils/json_reader.h"
#include "utils/message_framer.h"
#include "utils/message_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t READ_SIZE = 4096;

// The same algorithm, rescanning the buffer from its first byte at every call.
class RescanningFramer {
public:
    std::vector<json> feed(std::string_view data) {
        buffer_.append(data);
        std::vector<json> out;
        long depth = 0;
        std::size_t start = std::string::npos;
        bool in_string = false, escape = false;
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
            const char c = buffer_[i];
            if (escape) {
                escape = false;
                continue;
            }
            if (c == '\\') {
                escape = true;
                continue;
            }
            if (c == '"') {
                in_string = !in_string;
                continue;
            }
            if (in_string)
                continue;
            if (c == '{') {
                if (depth == 0)
                    start = i;
                ++depth;
            } else if (c == '}') {
                --depth;
                if (depth == 0 && start != std::string::npos) {
                    try {
                        out.push_back(json::parse(buffer_.begin() + static_cast<long>(start),
                                                  buffer_.begin() + static_cast<long>(i) + 1));
                    } catch (const std::exception&) {
                    }
                    start = std::string::npos;
                }
            }
        }
        if (start != std::string::npos)
            buffer_.erase(0, start);
        else
            buffer_.clear();
        return out;
    }

private:
    std::string buffer_;
};

// The framer as it was before it checked the syntax of an open object: braces counted 64 bytes at a time, each
// completed object handed to the same reader. Kept here, unchanged, as the reference that realistic traffic must
// not be slower than.
namespace previous {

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

class Framer {
public:
    explicit Framer(std::size_t max_pending_bytes = keyvane::MessageFramer::MAX_PENDING_BYTES)
        : max_pending_(max_pending_bytes) {}

    std::vector<json> feed(std::string_view data) {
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

private:
    void _parse(std::string_view text, std::vector<json>& out) {
        json value;
        if (reader_.read(text, value)) {
            out.push_back(std::move(value));
            return;
        }
        if (nests_deeper_than(text, keyvane::MessageFramer::MAX_NESTING_DEPTH))
            return;
        try {
            out.push_back(json::parse(text.data(), text.data() + text.size()));
        } catch (const std::exception&) {
        }
    }

    void _fresh_counters() {
        depth_ = 0;
        in_string_ = false;
        escape_ = false;
    }

    std::size_t max_pending_;
    keyvane::JsonReader reader_;
    std::string buffer_;
    std::int64_t depth_ = 0;
    bool open_ = false;
    bool skipping_ = false;
    bool in_string_ = false;
    bool escape_ = false;
};

} // namespace previous

std::string configuration_message(std::size_t min_bytes) {
    json antennas = json::array();
    json message = json::object();
    message["Message"] = "Configuration";
    message["Sequence"] = 1;
    message["Version"] = 1;
    std::string text;
    for (int id = 1;; ++id) {
        json a = json::object();
        a["Antenna"] = id;
        a["ShortName"] = "Ant " + std::to_string(id);
        a["LongName"] = "Antenna {" + std::to_string(id) + "} \"long\" name";
        a["Row"] = id / 8;
        a["Column"] = id % 8;
        a["Additive"] = id % 3 == 0;
        antennas.push_back(std::move(a));
        if (id % 256 == 0) {
            json params = json::object();
            params["Antennas"] = antennas;
            params["Functions"] = json::array();
            params["LowerFrequency"] = 1800;
            params["UpperFrequency"] = 30000;
            message["Parameters"] = params;
            text = keyvane::write_message(message);
            if (text.size() >= min_bytes)
                return text;
        }
    }
}

std::string state_stream(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        json entry = json::object();
        entry["Antenna"] = i % 16 + 1;
        entry["TX"] = i % 3;
        entry["RX"] = (i + 1) % 3;
        json params = json::object();
        params["Antennas"] = json::array({entry});
        json message = json::object();
        message["Message"] = "State";
        message["Parameters"] = params;
        text += keyvane::write_message(message);
    }
    return text;
}

template <class Framer>
void frame(benchmark::State& state, const std::string& stream, std::size_t expected) {
    for (auto _ : state) {
        Framer framer;
        std::size_t objects = 0;
        for (std::size_t i = 0; i < stream.size(); i += READ_SIZE)
            objects += framer.feed(std::string_view(stream).substr(i, READ_SIZE)).size();
        if (objects != expected)
            state.SkipWithError("wrong number of objects");
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * expected));
}

// The same, with the parsed messages freed outside the timed part: how much of the figure is the freeing of the
// parsed tree, which the receiver of the messages does in the program.
void frame_and_keep(benchmark::State& state, const std::string& stream, std::size_t expected) {
    std::vector<json> kept;
    for (auto _ : state) {
        keyvane::MessageFramer framer;
        for (std::size_t i = 0; i < stream.size(); i += READ_SIZE)
            for (auto& message : framer.feed(std::string_view(stream).substr(i, READ_SIZE)))
                kept.push_back(std::move(message));
        if (kept.size() != expected)
            state.SkipWithError("wrong number of objects");
        state.PauseTiming();
        kept.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

const std::string& big_configuration() {
    static const std::string text = configuration_message(1 << 20);
    return text;
}

const std::string& states() {
    static const std::string text = state_stream(10000);
    return text;
}

// What a switch sends a client: its greeting (Server and the Configuration of a 4 x 8 deck), then small States.
constexpr int REALISTIC_STATES = 5000;
const std::string& realistic() {
    static const std::string text = [] {
        std::string t = keyvane::write_message(
            {{"Message", "Server"}, {"Parameters", {{"Rows", 4}, {"Columns", 8}, {"TXRX", true}}}});
        t += keyvane::write_message(keyvane::bench::configuration_message());
        return t + state_stream(REALISTIC_STATES);
    }();
    return text;
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Framer>
double timed_pass(const std::string& stream, std::size_t expected, benchmark::State& state) {
    const double begin = thread_seconds();
    Framer framer;
    std::size_t objects = 0;
    for (std::size_t i = 0; i < stream.size(); i += READ_SIZE)
        objects += framer.feed(std::string_view(stream).substr(i, READ_SIZE)).size();
    const double spent = thread_seconds() - begin;
    if (objects != expected)
        state.SkipWithError("wrong number of objects");
    return spent;
}

// Our framer and the previous one in turn, each pass timed by the thread's CPU clock: on a loaded machine the
// ratio of two figures taken side by side moves far less than two figures taken seconds apart.
// "speedup": the previous framer's time over ours (above 1: ours is faster).
void side_by_side(benchmark::State& state, const std::string& stream, std::size_t expected) {
    double ours = 0, previous_time = 0;
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            ours += timed_pass<keyvane::MessageFramer>(stream, expected, state);
            previous_time += timed_pass<previous::Framer>(stream, expected, state);
        } else {
            previous_time += timed_pass<previous::Framer>(stream, expected, state);
            ours += timed_pass<keyvane::MessageFramer>(stream, expected, state);
        }
        ours_first = !ours_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["previous_ms"] = previous_time / n * 1e3;
    state.counters["speedup"] = ours > 0 ? previous_time / ours : 0;
}

void BM_Configuration1MiB_Ours(benchmark::State& state) {
    frame<keyvane::MessageFramer>(state, big_configuration(), 1);
}
void BM_Configuration1MiB_Rescanning(benchmark::State& state) {
    frame<RescanningFramer>(state, big_configuration(), 1);
}
void BM_Configuration1MiB_Previous(benchmark::State& state) { frame<previous::Framer>(state, big_configuration(), 1); }
void BM_Configuration1MiB_OursNotFreed(benchmark::State& state) { frame_and_keep(state, big_configuration(), 1); }
void BM_States10000_Ours(benchmark::State& state) { frame<keyvane::MessageFramer>(state, states(), 10000); }
void BM_States10000_Rescanning(benchmark::State& state) { frame<RescanningFramer>(state, states(), 10000); }
void BM_States10000_Previous(benchmark::State& state) { frame<previous::Framer>(state, states(), 10000); }
void BM_Realistic_Ours(benchmark::State& state) {
    frame<keyvane::MessageFramer>(state, realistic(), REALISTIC_STATES + 2);
}
void BM_Realistic_Previous(benchmark::State& state) {
    frame<previous::Framer>(state, realistic(), REALISTIC_STATES + 2);
}
void BM_Realistic_OursVsPrevious(benchmark::State& state) { side_by_side(state, realistic(), REALISTIC_STATES + 2); }
void BM_Configuration1MiB_OursVsPrevious(benchmark::State& state) { side_by_side(state, big_configuration(), 1); }

} // namespace

BENCHMARK(BM_Configuration1MiB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Configuration1MiB_Rescanning)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Configuration1MiB_Previous)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Configuration1MiB_OursNotFreed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States10000_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States10000_Rescanning)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States10000_Previous)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Realistic_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Realistic_Previous)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Realistic_OursVsPrevious)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Configuration1MiB_OursVsPrevious)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
