/*
 * Checks how a byte stream, cut into reads at arbitrary places, becomes JSON objects, and what
 * stays pending or is logged when the stream is damaged. Some tests spell out the expected
 * objects, buffer and log lines. Others feed seeded random or systematically built text to the
 * framer and to a slow reference, and compare objects and kept bytes after each read. Objects are
 * compared as parsed values, so spacing does not matter. A framer writes its last log lines when
 * it is destroyed, so tests that need them create the log capture first and end the framer's block
 * before checking.
 */
#include "support/framing_model.h"
#include "support/log_capture.h"
#include "utils/message_framer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using keyvane::MessageFramer;
using keyvane::test::FramingModel;
using keyvane::test::LogCapture;
using json = MessageFramer::json;

namespace {

// The framing rules as plainly as they can be written (tests/support/framing_model.h), fed the same reads: the
// objects it completes, parsed as nlohmann parses them, and the bytes it keeps must be the framer's.
struct ReferenceFramer {
    explicit ReferenceFramer(std::size_t limit = MessageFramer::MAX_PENDING_BYTES) : limit(limit) {}

    // Frames the whole stream again from its first byte on every call and returns what is new, so
    // a read boundary cannot influence the result; the price is time that grows with the stream.
    // If earlier reads completed 3 objects and this one completes 2 more, the model lists 5 and
    // the loop visits indexes 3 and 4. This relies on further input never changing or removing an
    // object already listed.
    std::vector<json> feed(const std::string& data) {
        stream += data;
        const auto r = FramingModel::frame(stream, limit);
        std::vector<json> out;
        for (std::size_t i = delivered; i < r.objects.size(); ++i) {
            // An object nested too deeply stays in the model's list, so it takes up an index, but
            // it is neither returned nor counted as unparsable.
            if (r.objects[i].too_deep)
                continue;
            // With exceptions off, a failed parse yields a discarded value instead of throwing, so
            // bad text is counted and the loop goes on to the next object.
            json parsed = json::parse(r.objects[i].text, nullptr, /*allow_exceptions=*/false);
            if (!parsed.is_discarded())
                out.push_back(std::move(parsed));
            else
                ++unparsable;
        }
        // Counts the listed objects, not the returned ones. If skipped objects were left out, the
        // next call would start at too low an index and return an object a second time.
        delivered = r.objects.size();
        buffer = r.pending;
        // Assigned rather than added, because the model's figure already covers the stream from
        // its start. The unparsable count is added to instead, because the loop above sees each
        // listed object once.
        spoiled = r.spoiled;
        return out;
    }

    std::size_t limit;
    std::string stream;
    std::size_t delivered = 0;
    std::string buffer;
    std::size_t spoiled = 0;
    std::size_t unparsable = 0;
};

// Cuts UTF-8 text after n characters by counting the bytes that are not continuation bytes
// (10xxxxxx) and stopping before the one that starts character n + 1. For "a\xC3\xA4" "b" and n =
// 2, 'a' and 0xC3 are counted, 0xA4 is not, and 'b' would be the third, so the first three bytes
// are returned. Text of n characters or fewer comes back whole.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > n)
            return text.substr(0, i);
    return text;
}

} // namespace

TEST(MessageFramer, FramesReadsAsTheAlgorithmSays) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> expected; // per read: the JSON array of the objects it completes
    };
    // These texts serve both as input and as parts of the expected arrays, so changing one changes
    // both sides together.
    const std::string server = R"({"Message": "Server", "Parameters": {"Rows": 3}})";
    const std::string state = R"({"Message": "State"})";
    const std::vector<Case> cases = {
        {"two messages in one read", {server + state}, {"[" + server + ", " + state + "]"}},
        {"one message over three reads",
         {R"({"Message": "Se)", R"(rver", "Parameters": {"Ro)", R"(ws": 3}})"},
         {"[]", "[]", "[" + server + "]"}},
        {"braces inside a string",
         {R"({"ShortName": "a}b{c}}"})", R"({"ShortName": "{{"})"},
         {R"([{"ShortName": "a}b{c}}"}])", R"([{"ShortName": "{{"}])"}},
        {"escaped quote inside a string",
         {R"({"LongName": "say \"}\" now", "X": 1})"},
         {R"([{"LongName": "say \"}\" now", "X": 1}])"}},
        {"whitespace and line breaks between messages",
         {"  \r\n" + state + "\n\t ", " \n" + state + "  \n"},
         {"[" + state + "]", "[" + state + "]"}},
        {"text between objects is dropped", {"garbage" + state + "more", "junk"}, {"[" + state + "]", "[]"}},
        {"a stray closing brace before an object", {"}" + state, state}, {"[" + state + "]", "[" + state + "]"}},
        {"a stray closing brace after an object", {state + "}" + state}, {"[" + state + ", " + state + "]"}},
        {"a stray opening brace", {"{" + state + state}, {"[" + state + ", " + state + "]"}},
        {"a stray opening brace alone in a read", {"{", state}, {"[]", "[" + state + "]"}},
        {"an object cut off inside a string",
         {R"({"Message": "State", "Par)" + state, state},
         {"[" + state + "]", "[" + state + "]"}},
        {"an object cut off after a colon",
         {R"({"Message": )", state + server},
         {"[]", "[" + state + ", " + server + "]"}},
        {"an object cut off inside a list",
         {R"({"Message": "State", "Parameters": {"Antennas": [)", server, state},
         {"[]", "[]", "[" + server + ", " + state + "]"}},
        {"random bytes inside an object", {"{\x01\xfe\x7f" + state}, {"[" + state + "]"}},
        {"random bytes between objects",
         {"\x01\xfe]]," + state + "\x00 :" + state},
         {"[" + state + ", " + state + "]"}},
        {"nested objects make one message",
         {R"({"A": {"B": {"C": {}}}, "D": [{}, {"E": 1}]})"},
         {R"([{"A": {"B": {"C": {}}}, "D": [{}, {"E": 1}]}])"}},
        {"an opening brace inside a string split across reads", {R"({"S": "{)", R"("})"}, {"[]", R"([{"S": "{"}])"}},
        {"an escape split across reads", {R"({"S": "\)", R"("}"})"}, {"[]", R"([{"S": "\"}"}])"}},
    };
    for (const auto& c : cases) {
        MessageFramer parser;
        // The loop below uses the read's index for both lists, so a case with a missing
        // expectation must stop here.
        ASSERT_EQ(c.reads.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(json(parser.feed(c.reads[i])), json::parse(c.expected[i])) << c.name << ", read " << i;
        // Each case ends with its last object closed or with text outside objects, so nothing may
        // remain pending.
        EXPECT_TRUE(parser.buffer().empty()) << c.name;
    }
}

// Pending bytes start at the opening brace: the "xx " before it is gone from the buffer at once.
// The quote in the remainder fed after the reset must not open a string, or the brace of the
// following object would be taken for string content and the object lost.
TEST(MessageFramer, KeepsAnOpenObjectFromItsBraceAndResetForgetsIt) {
    MessageFramer parser;
    EXPECT_TRUE(parser.feed(R"(xx {"Message": "St)").empty());
    EXPECT_EQ(parser.buffer(), R"({"Message": "St)");
    parser.reset();
    EXPECT_TRUE(parser.buffer().empty());
    // After the reset the rest of the old object is text outside objects: only an opening brace counts there.
    EXPECT_EQ(json(parser.feed(R"(ate"}{"Message": "State"})")), json::parse(R"([{"Message": "State"}])"));
}

TEST(MessageFramer, ASpoiledObjectCostsOnlyItselfAndIsLoggedOnce) {
    // Twenty States after each kind of damage, in reads of every size: all twenty arrive, the damage is logged.
    const std::string state = R"({"Message": "State", "Parameters": {"Antennas": [{"Antenna": 1, "TX": 2}]}})";
    const std::vector<std::string> damage = {
        "{",
        R"({"Message": "State", "Parameters": {"Antennas": [{"Antenna": 1, "TX)",
        R"({"Message": "Sta)",
        "{\"a\": \x01\x02\x03",
        "{{{{",
        R"({"a": [1, 2}})",
    };
    for (const auto& bad : damage) {
        // One State is 75 bytes, so the whole stream is about 1,500 to 1,600 bytes: a read size of
        // 4096 delivers it in a single read, while a size of 1 puts a read boundary at every
        // possible place.
        for (std::size_t read_size : {std::size_t(1), std::size_t(5), std::size_t(64), std::size_t(4096)}) {
            SCOPED_TRACE(bad + " in reads of " + std::to_string(read_size));
            LogCapture logs;
            std::vector<json> out;
            {
                MessageFramer parser;
                std::string stream = bad;
                for (int i = 0; i < 20; ++i)
                    stream += state;
                for (std::size_t i = 0; i < stream.size(); i += read_size)
                    for (auto& m : parser.feed(stream.substr(i, read_size)))
                        out.push_back(std::move(m));
                EXPECT_TRUE(parser.buffer().empty());
            }
            EXPECT_EQ(out.size(), 20u);
            // The trailing colon and space matter: the summary for repeated messages reads
            // "resynchronised repeated ..." and is not matched by this count.
            EXPECT_EQ(logs.count_containing("json_parser - WARNING - Framing resynchronised: "), 1)
                << ::testing::PrintToString(logs.lines());
        }
    }
}

TEST(MessageFramer, RepeatedFailuresAreLoggedOnceASecondWithACount) {
    LogCapture logs;
    {
        MessageFramer parser;
        std::string stream;
        // Each round adds two failures of different kinds: a closed object with a misspelt
        // literal, which fails in the parser, and an object broken off at a control byte, which
        // fails in the framing. Fifty rounds give 50 of each, so one line is logged at once and 49
        // are left for the summary, counted separately for each kind.
        for (int i = 0; i < 50; ++i)
            stream += R"({"a": tru}{"b": )" + std::string("\x01");
        stream += R"({"Message": "State"})";
        EXPECT_EQ(json(parser.feed(stream)), json::parse(R"([{"Message": "State"}])"));
        // Checked while the framer is still alive, before its destructor can add the summary
        // lines.
        EXPECT_EQ(logs.count_containing("ERROR - JSON parse error: "), 1);
        EXPECT_EQ(logs.count_containing("WARNING - Framing resynchronised: "), 1);
    }
    // The rest are counted and reported when the stream's framer goes.
    EXPECT_TRUE(logs.has("ERROR", "... JSON parse error repeated 49 times")) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("WARNING", "... Framing resynchronised repeated 49 times"));
}

TEST(MessageFramer, UTF8CharacterSplitBetweenReadsArrivesWhole) {
    MessageFramer parser;
    const std::string text = "{\"ShortName\": \"M\xC3\xBCnchen \xE2\x86\x92\"}";
    // The first cut falls after the first of the two bytes of the u-umlaut, the second after two
    // of the three bytes of the arrow. A framer that checked or converted each read on its own
    // would damage both characters.
    const auto cut1 = text.find('\xC3') + 1, cut2 = text.find('\xE2') + 2;
    EXPECT_TRUE(parser.feed(text.substr(0, cut1)).empty());
    EXPECT_TRUE(parser.feed(text.substr(cut1, cut2 - cut1)).empty());
    auto out = parser.feed(text.substr(cut2));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["ShortName"], "M\xC3\xBCnchen \xE2\x86\x92");
}

TEST(MessageFramer, UnparsableObjectIsLoggedAndSkipped) {
    // Balanced text that is checked only loosely on the way (a misspelt literal) fails in the parser.
    for (const bool long_one : {false, true}) {
        // The short text has fewer than 100 characters and must be logged whole. The long one has
        // 10 characters before the repeated pairs, so 100 characters end after 45 pairs, at byte
        // 10 + 45 * 3 = 145. A limit counted in bytes would cut much earlier.
        LogCapture logs;
        MessageFramer parser;
        std::string bad = "{\"Name\": \"";
        for (int i = 0; i < (long_one ? 120 : 1); ++i)
            bad += "\xC3\xA4\n"; // two-byte characters, and a control character that the log line must escape
        bad += "\", \"x\": nul}";
        auto out = parser.feed(bad + R"({"Message": "State"})");
        EXPECT_EQ(json(out), json::parse(R"([{"Message": "State"}])"));
        EXPECT_EQ(logs.count_containing("json_parser - ERROR - JSON parse error: [json.exception.parse_error"), 1);
        // The logged text is cut after 100 characters, not in the middle of one, and stays on one line.
        std::string shown = first_chars(bad, 100);
        std::string escaped;
        // Rebuilds the form expected in the log: a line break becomes a backslash and an 'n',
        // while the two-byte characters stay as they are.
        for (char c : shown)
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        EXPECT_TRUE(logs.has("DEBUG", "Failed JSON: " + escaped)) << ::testing::PrintToString(logs.lines());
    }
}

TEST(MessageFramer, OversizedObjectIsDroppedAndFramingStartsAfresh) {
    const std::string fits = R"({"Data": "0123456789"})"; // 22 bytes
    for (std::size_t read_size : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
        LogCapture logs;
        // The limit is the exact size of the short object, so an off-by-one in the size check
        // would drop it. The long object is 32 bytes and has no second opening brace, so none of
        // its remainder can open another object.
        MessageFramer parser(fits.size());
        // An object of exactly the limit passes; a longer one is dropped, and the next one still arrives.
        const std::string stream = fits + R"({"Data": "01234567890123456789"})" + " " + fits;
        std::vector<json> out;
        for (std::size_t i = 0; i < stream.size(); i += read_size)
            for (auto& m : parser.feed(stream.substr(i, read_size)))
                out.push_back(m);
        EXPECT_EQ(json(out), json::parse("[" + fits + ", " + fits + "]")) << read_size;
        EXPECT_TRUE(logs.has("ERROR", "JSON object exceeds 22 bytes, dropped")) << read_size;
        EXPECT_LE(parser.buffer().size(), fits.size());
    }
}

TEST(MessageFramer, NeverClosedObjectStaysBoundedByTheLimit) {
    LogCapture logs;
    MessageFramer parser(1000);
    const std::string chunk(4096, 'x');
    EXPECT_TRUE(parser.feed("{\"open\": [").empty());
    // About 400 KB follow the opening text without a brace. The buffer has to stay within the
    // limit after each read, and the object must be reported once, not again for later chunks.
    for (int i = 0; i < 100; ++i) {
        parser.feed(chunk);
        EXPECT_LE(parser.buffer().size(), 1000u);
    }
    EXPECT_EQ(logs.count("JSON object exceeds 1000 bytes, dropped"), 1);
}

namespace {

// Random TELQUA-like text: valid objects with awkward strings, broken balanced objects, and noise between them.
class StreamMaker {
public:
    // The generated text depends on the seed alone for a given build, so the seed in a failure
    // message is enough to repeat the case. Another standard library or compiler may give
    // different text, because the distribution's algorithm and the evaluation order of operands
    // are not fixed by the language.
    explicit StreamMaker(unsigned seed) : rng_(seed) {}

    std::string stream() {
        std::string s;
        const int parts = pick(1, 12);
        for (int i = 0; i < parts; ++i) {
            // Out of ten equally likely draws, four give a valid object, one a broken object and
            // five noise. Noise can contain an opening brace, so a stream may end with an object
            // still open.
            switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2:
            case 3:
                s += object(pick(0, 3));
                break;
            case 4:
                s += broken_object();
                break;
            default:
                s += noise();
            }
        }
        return s;
    }

    // Cuts the text into reads that give it back unchanged when joined. A quarter of the draws are
    // limited to 1 to 3 bytes, which often splits escapes and multi-byte characters. The last read
    // is shorter if the text runs out, since substr stops at the end.
    std::vector<std::string> split(const std::string& s) {
        std::vector<std::string> reads;
        std::size_t i = 0;
        while (i < s.size()) {
            std::size_t n = static_cast<std::size_t>(pick(0, 3) == 0 ? pick(1, 3) : pick(1, 40));
            reads.push_back(s.substr(i, n));
            i += n;
        }
        // One time in five an empty read is added, possibly before the first or after the last
        // read. It must complete nothing and change nothing.
        if (pick(0, 4) == 0)
            reads.insert(reads.begin() + pick(0, static_cast<int>(reads.size())), std::string());
        return reads;
    }

private:
    // Both ends are included, which is why callers that choose an index pass the size minus one.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Each piece is whole in itself, with its escape complete, so any sequence of them forms a
    // valid JSON string. The braces and escaped quotes among them must not be taken for structure.
    std::string string_literal() {
        static const std::vector<std::string> pieces = {"a",    "Z",    " ",   "{",       "}",        "{}",
                                                        "\\\"", "\\\\", "\\n", "\\u00e4", "\xC3\xA4", "\xE2\x86\x92",
                                                        ":",    ",",    "\\/"};
        std::string s = "\"";
        for (int n = pick(0, 6); n > 0; --n)
            s += pieces[static_cast<std::size_t>(pick(0, static_cast<int>(pieces.size()) - 1))];
        return s + "\"";
    }

    std::string value(int depth) {
        // At depth 0 the draw stops at 4, which leaves numbers, literals and strings. Arrays and
        // objects need a depth above 0 and pass on one less, so the recursion ends.
        switch (pick(0, depth > 0 ? 6 : 4)) {
        case 0:
            return std::to_string(pick(-5, 300));
        case 1:
            return pick(0, 1) ? "true" : "false";
        case 2:
            return "null";
        case 3:
        case 4:
            return string_literal();
        case 5: {
            // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) wrongly about the chained operator+ form.
            std::string s = "[";
            s += value(depth - 1);
            s += ", ";
            s += object(depth - 1);
            s += "]";
            return s;
        }
        default:
            return object(depth - 1);
        }
    }

    // The depth goes to value() unchanged and is lowered there, so object(0) can still have
    // members, but with scalar values.
    std::string object(int depth) {
        std::string s = "{";
        for (int n = pick(0, 3), i = 0; i < n; ++i) {
            if (i)
                s += pick(0, 1) ? ", " : ",";
            s += string_literal() + (pick(0, 1) ? ": " : ":") + value(depth);
        }
        return s + "}";
    }

    // The braces balance in all of these, but none is valid JSON. The last one has sound structure
    // and fails because the byte 0xFF cannot occur in UTF-8.
    std::string broken_object() {
        static const std::vector<std::string> bad = {"{oops}",      "{\"a\": }",        "{\"a\" 1}",        "{,}",
                                                     "{\"a\": 1,}", "{\"x\": {\"y\"}}", "{\"s\": \"\xFF\"}"};
        return bad[static_cast<std::size_t>(pick(0, static_cast<int>(bad.size()) - 1))];
    }

    // Made of fragments that are harmless outside an object but not inside one: after a lone
    // opening brace, a quote or backslash here changes how the text that follows is read.
    std::string noise() {
        static const std::vector<std::string> bits = {" ", "\n", "\r\n", "\t",   "}",        "}}", "\"", "\\",
                                                      "x", "42", "{",    "\\\"", "\xC3\xA4", "]",  ","};
        std::string s;
        for (int n = pick(1, 4); n > 0; --n)
            s += bits[static_cast<std::size_t>(pick(0, static_cast<int>(bits.size()) - 1))];
        return s;
    }

    // Shared by all the generating methods, so adding or removing a single draw changes everything
    // generated after it.
    std::mt19937 rng_;
};

} // namespace

TEST(MessageFramer, AgreesWithTheReferenceOnRandomStreams) {
    std::size_t objects = 0, pending_reads = 0, errors = 0, spoiled = 0;
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        StreamMaker maker(seed);
        // Several streams through the same framers, so state carried between streams is compared too.
        ReferenceFramer reference;
        MessageFramer parser;
        // Neither framer is reset between the streams, so an object left open by one stream
        // continues into the next.
        for (int s = 0; s < 4; ++s) {
            for (const auto& read : maker.split(maker.stream())) {
                const auto expected = reference.feed(read);
                const auto got = parser.feed(read);
                ASSERT_EQ(got, expected) << "seed " << seed << " read '" << read << "'";
                ASSERT_EQ(parser.buffer(), reference.buffer) << "seed " << seed;
                objects += got.size();
                pending_reads += parser.buffer().empty() ? 0 : 1;
            }
        }
        // Added once per seed, because the reference keeps these as running totals over its four
        // streams.
        errors += reference.unparsable;
        spoiled += reference.spoiled;
    }
    // The streams reach the interesting paths: objects across reads, parse errors, resynchronisations.
    EXPECT_GT(objects, 3000u);
    EXPECT_GT(pending_reads, 3000u);
    EXPECT_GT(errors, 100u);
    EXPECT_GT(spoiled, 500u);
}

TEST(MessageFramer, AgreesWithTheReferenceOnLargeReads) {
    // Reads of 64 bytes and more take the framer's block-wise scan; small object limits make new objects end
    // their block scan early.
    std::size_t objects = 0;
    for (unsigned seed = 1; seed <= 500; ++seed) {
        StreamMaker maker(seed);
        std::mt19937 rng(seed);
        std::string stream;
        for (int s = 0; s < 30; ++s)
            stream += maker.stream();
        // Two independent pairs read the same bytes, one with the default limit and one with 120
        // bytes, so dropping oversized objects is compared with the reference as well.
        ReferenceFramer reference, reference_limited(120);
        MessageFramer parser, limited(120);
        for (std::size_t i = 0; i < stream.size();) {
            const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 700)(rng);
            const std::string read = stream.substr(i, n);
            i += n;
            const auto expected = reference.feed(read);
            ASSERT_EQ(parser.feed(read), expected) << "seed " << seed;
            ASSERT_EQ(parser.buffer(), reference.buffer) << "seed " << seed;
            objects += expected.size();
            ASSERT_EQ(limited.feed(read), reference_limited.feed(read)) << "seed " << seed << ", limited";
            ASSERT_EQ(limited.buffer(), reference_limited.buffer) << "seed " << seed << ", limited";
        }
    }
    EXPECT_GT(objects, 5000u);
}

TEST(MessageFramer, SmallLimitInsideLargeReads) {
    // Objects of every length around a small limit, in one read: those within the limit arrive, the others are
    // dropped, and framing resumes after each dropped one.
    for (std::size_t limit : {std::size_t(10), std::size_t(40), std::size_t(70), std::size_t(130)}) {
        LogCapture logs;
        MessageFramer parser(limit);
        std::string stream;
        std::vector<json> expected;
        // The fixed parts of an object take 9 bytes, so each object is exactly len bytes long. The
        // lengths 10, 13, 16 and so on include each of the four limits: with limit 40, the object
        // of 40 bytes must arrive and the one of 43 must not, which leaves 11 expected objects.
        for (std::size_t len = 10; len < 200; len += 3) {
            const std::string object = "{\"D\": \"" + std::string(len - 9, 'x') + "\"}";
            stream += object + " ";
            if (object.size() <= limit)
                expected.push_back(json::parse(object));
        }
        EXPECT_EQ(parser.feed(stream), expected) << limit;
        EXPECT_TRUE(parser.buffer().empty()) << limit;
    }
}

// Shows which form of the scan the other tests in this run have exercised; the other form needs a
// run on another processor.
TEST(MessageFramer, BlockScanFormOfThisProcessor) {
    // amd64 scans with SSE2; arm64 (and any processor without SSE2) with the word-wise portable form.
#if defined(__x86_64__)
    EXPECT_EQ(keyvane::json_block_scan(), "sse2");
#elif defined(__aarch64__)
    EXPECT_EQ(keyvane::json_block_scan(), "portable");
#else
    GTEST_SKIP() << "no expectation for this processor";
#endif
}

TEST(MessageFramer, EveryStructuralByteAtEveryPlaceOfABlock) {
    // One read, so the blocks start at its first byte: each piece lands on every byte of the first two blocks
    // (the last byte of a block and the first of the next included), between bytes that differ from a structural
    // one in a single bit: the high bit (inside valid UTF-8 and raw) or the lowest, right after the piece.
    const std::vector<std::string> pieces = {"\"", "\\\"", "\\\\", "\\", "{", "}", "{}", "\\{", "\"}{\""};
    // The structural bytes are 0x22, 0x5C, 0x7B and 0x7D. With the high bit set they become 0xA2,
    // 0xDC, 0xFB and 0xFD; with the lowest bit flipped they become '#', ']', 'z' and '|'. The last
    // filler holds bytes next to them in value, such as 0x21 beside 0x22. A scan that compares
    // inexactly would take one of these for structure.
    const std::vector<std::string> fillers = {"x", "\xC2\xA2", "\xDC\x80", "\xFB\xFD\xA2\xDC", "#", "]",
                                              "z", "|",        "!~["};
    std::size_t objects = 0;
    for (const auto& filler : fillers) {
        for (const auto& piece : pieces) {
            for (std::size_t at = 0; at < 140; ++at) {
                std::string text = "{\"s\": \"";
                while (text.size() < at)
                    text += filler;
                // Puts the piece at exactly this offset. Below 7 it also cuts into the opening
                // text, so at 0 the text starts with the piece itself; above that it may cut a
                // multi-byte filler in half.
                text.resize(at);
                text += piece + filler;
                text += "\", \"t\": \"" + filler + "\"} {\"u\": 1}";
                // Padding moves the last object past byte 260, so the text also shows whether
                // framing has recovered several blocks after the piece.
                while (text.size() < 260)
                    text += filler;
                text += "{\"v\": 2}";
                ReferenceFramer reference;
                MessageFramer parser;
                const auto expected = reference.feed(text);
                ASSERT_EQ(parser.feed(text), expected) << "piece '" << piece << "' at " << at;
                ASSERT_EQ(parser.buffer(), reference.buffer) << "piece '" << piece << "' at " << at;
                objects += expected.size();
            }
        }
    }
    EXPECT_GT(objects, 5000u); // most texts frame into whole objects, not only into errors
}

TEST(MessageFramer, TooDeepObjectIsDroppedOnceAndEveryMessageAfterItArrives) {
    // Nesting past the parser's depth, closed or left open; each must cost only itself. An open one that never
    // spoils ends at the size limit.
    const std::string state = R"({"Message": "State", "Parameters": {"Antennas": [{"Antenna": 1, "TX": 2}]}})";
    const std::size_t limit = 64 * 1024;
    std::string filler; // valid array content past the limit, so nothing but the limit can end the object
    while (filler.size() < limit)
        filler += "1, ";
    struct Case {
        const char* name;
        std::string deep;
        const char* logged;
    };
    // The outer brace counts as a level too, so 512 open brackets already make 513. In the second
    // case the first State is a valid array element, and the grammar breaks only at the second,
    // which follows without a comma; all 2000 must arrive all the same.
    const std::vector<Case> cases = {
        {"513 brackets left open inside braces", "{\"a\": " + std::string(513, '[') + "}",
         "json_parser - WARNING - Framing resynchronised: "},
        {"512 brackets left open after a key", "{\"\": " + std::string(512, '['),
         "json_parser - WARNING - Framing resynchronised: "},
        {"closed, but deeper than the parser goes", "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}",
         "json_parser - ERROR - JSON parse error: nesting deeper than 512 levels"},
        {"left open past the size limit", "{\"\": " + std::string(600, '[') + filler,
         "json_parser - ERROR - JSON object exceeds 65536 bytes, dropped"},
    };
    for (const auto& c : cases) {
        // The largest size exceeds the stream, so everything arrives in one read. The views passed
        // to feed() point into the stream, which outlives the loop.
        for (std::size_t read_size : {std::size_t(7), std::size_t(4096), std::size_t(1) << 30}) {
            SCOPED_TRACE(std::string(c.name) + " in reads of " + std::to_string(read_size));
            LogCapture logs;
            std::size_t delivered = 0;
            {
                MessageFramer parser(limit);
                std::string stream = c.deep;
                for (int i = 0; i < 2000; ++i)
                    stream += state;
                for (std::size_t i = 0; i < stream.size(); i += read_size)
                    for (const auto& m : parser.feed(std::string_view(stream).substr(i, read_size)))
                        delivered += m == json::parse(state) ? 1 : 0;
                EXPECT_TRUE(parser.buffer().empty());
            }
            EXPECT_EQ(delivered, 2000u);
            // Counts warnings and errors by their prefix, whatever they say, so a second complaint
            // of another kind fails the test too. Debug lines are left out.
            int complaints = 0;
            for (const auto& line : logs.lines())
                if (line.rfind("json_parser - WARNING", 0) == 0 || line.rfind("json_parser - ERROR", 0) == 0)
                    ++complaints;
            EXPECT_EQ(complaints, 1) << ::testing::PrintToString(logs.lines());
            EXPECT_EQ(logs.count_containing(c.logged), 1);
        }
    }
}
