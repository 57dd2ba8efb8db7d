#include "utils/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using keyvane::JsonReader;
using json = JsonReader::json;

namespace {

// Equal in type as well as value (nlohmann's == counts 1 and 1u and 1.0 as equal), keys in the same order.
bool same(const json& a, const json& b) {
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case json::value_t::array:
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
        return true;
    case json::value_t::object: {
        if (a.size() != b.size())
            return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same(*ia, *ib))
                return false;
        return true;
    }
    case json::value_t::number_float: {
        const double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
        return a == b;
    }
}

// The reader either gives nlohmann's value exactly or gives up; it never accepts what nlohmann rejects.
// Returns whether the reader took the text.
bool check(const std::string& text) {
    JsonReader reader;
    json fast;
    const bool read = reader.read(text, fast);
    json slow;
    bool parsed = true;
    try {
        slow = json::parse(text);
    } catch (const json::exception&) {
        parsed = false;
    }
    if (read) {
        EXPECT_TRUE(parsed) << "accepted what nlohmann rejects: " << text;
        if (parsed) {
            EXPECT_TRUE(same(fast, slow)) << text << "\n fast: " << fast.dump() << "\n slow: " << slow.dump();
        }
    }
    return read;
}

} // namespace

TEST(JsonReader, TakesTheMessagesItMeetsAndMatchesNlohmann) {
    const std::vector<std::string> texts = {
        R"({"Message": "Configuration", "Sequence": 1, "Parameters": {"Antennas": [{"Antenna": 1, "ShortName": "Ant 1",)"
        R"( "Additive": false, "Row": 0}], "Functions": [], "LowerFrequency": 1800, "UpperFrequency": 30000.5}})",
        R"({"Message":"State","Parameters":{"Antennas":[{"Antenna":3,"TX":2,"RX":0}]}})",
        " \r\n\t{ \"a\" : [ 1 , -2 , 3.25 , true , false , null , \"\" , { } , [ ] ] } \n",
        R"({"LongName": "say \"}\" now \\ \/ \b\f\n\r\t", "X": "\u00e4\u20ac\ud83d\ude00\u0000"})",
        "{\"S\": \"M\xC3\xBCnchen \xE2\x86\x92 \xF0\x9F\x98\x80\"}",
        R"({"a": 1, "b": 2, "a": {"c": 3}})", // repeated key: first place, last value
        R"({"n": [0, -0, 9223372036854775807, -9223372036854775808, 18446744073709551615]})",
        R"({"f": [0.5, -0.0, 1e5, 1E-5, 2.5e+3, 123456789.123456789, 4.9e-300]})",
    };
    for (const auto& text : texts)
        EXPECT_TRUE(check(text)) << "gave up on " << text;

    // Objects that outgrow the room the reader gives them (it guesses from the previous object at the same depth):
    // a list of entries that get longer, nested values and a repeated key among them.
    std::string list = R"({"List": [)";
    for (int n = 1; n <= 40; n += 7) {
        list += n > 1 ? ", {" : "{";
        for (int i = 0; i < n; ++i)
            list += (i ? ", " : "") + std::string("\"k") + std::to_string(i % 13) + "\": {\"v\": [" +
                    std::to_string(i) + "]}";
        list += "}";
    }
    list += "]}";
    EXPECT_TRUE(check(list));
}

TEST(JsonReader, GivesUpOnWhatItCannotReadExactly) {
    const std::vector<std::string> texts = {
        // numbers nlohmann reads as floats or rejects as out of range
        R"({"n": 18446744073709551616})",
        R"({"n": -9223372036854775809})",
        R"({"n": 1e400})",
        // invalid JSON
        "{not json}",
        R"({"a": })",
        R"({"a" 1})",
        "{,}",
        R"({"a": 1,})",
        R"({"x": {"y"}})",
        R"({"a": 01})",
        R"({"a": 1.})",
        R"({"a": .5})",
        R"({"a": -})",
        R"({"a": 1e})",
        R"({"a": tru})",
        R"({"a": nul})",
        R"({"a": [1,]})",
        R"({"a": [1 2]})",
        R"({"a": "\x"})",
        R"({"a": "\u12g4"})",
        R"({"a": "\ud800"})",
        R"({"a": "\ud800\u0041"})",
        R"({"a": "\udc00"})",
        "{\"a\": \"\t\"}",
        "{\"a\": \"\x01\"}",
        R"({"a": 1} x)",
        R"({"a": 1}})",
        "{\"a\": 1 /* c */}",
        "{'a': 1}",
        R"({"a": "open)",
        // malformed UTF-8: stray continuation, overlong, surrogate, above U+10FFFF, cut short
        "{\"s\": \"\x80\"}",
        "{\"s\": \"\xC0\xAF\"}",
        "{\"s\": \"\xE0\x80\xAF\"}",
        "{\"s\": \"\xED\xA0\x80\"}",
        "{\"s\": \"\xF4\x90\x80\x80\"}",
        "{\"s\": \"\xF5\x80\x80\x80\"}",
        "{\"s\": \"\xE2\x86\"}",
        "{\"s\": \"\xFF\"}",
        // deeper than the reader goes
        std::string(300, '[') + std::string(300, ']'),
    };
    for (const auto& text : texts)
        check(text);
    // The ones nlohmann takes are handed to it; the rest fail there too.
    for (const auto& text : {R"({"n": 18446744073709551616})", R"({"n": 1e400})"}) {
        JsonReader reader;
        json out;
        EXPECT_FALSE(reader.read(text, out)) << text;
    }
}

TEST(JsonReader, RandomTextsAndTheirMutations) {
    std::mt19937 rng(7);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::vector<std::string> atoms = {
        "0",     "-1",          "42",        "1.5",          "-2e3", "true", "false", "null",   "\"\"",
        "\"a\"", "\"\\u00e4\"", "\"\\\"}\"", "\"\xC3\xA4\"", "[]",   "{}",   "1e400", "1e-400", "99999999999999999999"};
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const int kind = pick(0, depth > 0 ? 3 : 1);
        if (kind <= 1)
            return atoms[static_cast<std::size_t>(pick(0, static_cast<int>(atoms.size()) - 1))];
        std::string s = kind == 2 ? "[" : "{";
        for (int n = pick(0, 4), i = 0; i < n; ++i) {
            if (i)
                s += pick(0, 1) ? "," : " , ";
            if (kind == 3)
                s += "\"k" + std::to_string(pick(0, 3)) + "\":";
            s += value(depth - 1);
        }
        return s + (kind == 2 ? "]" : "}");
    };
    const std::string bytes = "{}[]\",:\\ 0e-.\x01\xC3\xA4\x80";
    int taken = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = "{\"v\": " + value(4) + "}";
        if (round % 2) {
            // One byte changed, dropped or inserted.
            const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
            const char b = bytes[static_cast<std::size_t>(pick(0, static_cast<int>(bytes.size()) - 1))];
            switch (pick(0, 2)) {
            case 0:
                text[at] = b;
                break;
            case 1:
                text.erase(at, 1);
                break;
            default:
                text.insert(at, 1, b);
            }
        }
        taken += check(text) ? 1 : 0;
    }
    EXPECT_GT(taken, 1000);
}

TEST(JsonReader, ReadsTheValueAStreamBeginsWith) {
    // The length of the value at the start and the value nlohmann makes of that text, whatever follows it; 0 when
    // the start is not a whole value it can read.
    struct Case {
        std::string text;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {R"({"Message": "State"}{"Message": "State"})", 20},
        {R"({"a": [1, {"b": "}"}]} trailing)", 22},
        {R"({"a": 1}})", 8},
        {R"({"a": 1)", 0},                                                     // cut off
        {R"({"a": "open)", 0},                                                 // cut off inside a string
        {R"({"a": tru}{"b": 1})", 0},                                          // invalid before its end
        {R"({"n": 1e400})", 0},                                                // left to nlohmann
        {"{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}", 0}, // deeper than it goes
    };
    for (const auto& c : cases) {
        JsonReader reader;
        json out;
        ASSERT_EQ(reader.read_prefix(c.text, out), c.length) << c.text;
        if (c.length > 0) {
            EXPECT_TRUE(same(out, json::parse(c.text.substr(0, c.length)))) << c.text;
        }
    }
}
