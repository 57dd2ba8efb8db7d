// The stream framer's rules written as plainly as they can be, for tests and the fuzz target to compare the real
// framer with: the whole stream so far is framed again from its first byte on every call (no state carried, no
// fast paths). At each opening brace outside objects an object starts and its text is checked byte by byte; it
// either completes, stays open at the end of the stream, or is spoiled by a byte it cannot contain, and then
// framing goes on at the next opening brace after the spoiled object's own (one that is too large or too big to
// search again goes on at the spoiling byte instead). Nesting is checked exactly at every depth; an object that
// has nested deeper than the framer delivers ends at the first byte past the size limit, and one past the limit
// ends at the bracket that would nest it too deep; framing goes on at that byte. Header-only.
#pragma once

#include "utils/message_framer.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane::test {

struct FramingModel {
    struct Object {
        std::string text;
        bool too_deep = false; // nested deeper than the framer delivers: dropped, never parsed
    };
    struct Result {
        std::vector<Object> objects; // every completed object within the limit, valid JSON or not
        std::string pending;         // the kept bytes of an object still open
        std::size_t spoiled = 0;     // objects given up
    };

    static Result frame(std::string_view t, std::size_t limit = MessageFramer::MAX_PENDING_BYTES) {
        Result r;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t s = t.find('{', pos);
            if (s == std::string_view::npos)
                return r;
            const Event e = check(t, s, limit);
            if (e.kind == Event::Ended) {
                ++r.spoiled;
                pos = e.at;
                continue;
            }
            const std::size_t length = (e.kind == Event::Open ? t.size() : e.at + 1) - s;
            const bool too_large = length > limit;
            if (e.kind == Event::Open) {
                if (!too_large)
                    r.pending = std::string(t.substr(s));
                return r;
            }
            if (e.kind == Event::Complete) {
                if (!too_large)
                    r.objects.push_back({std::string(t.substr(s, e.at + 1 - s)), e.too_deep});
                pos = e.at + 1;
                continue;
            }
            ++r.spoiled;
            if (!too_large && e.at - s <= MessageFramer::MAX_RESCAN_BYTES)
                pos = s + 1;
            else
                pos = t[e.at] == '{' ? e.at : e.at + 1;
        }
    }

private:
    struct Event {
        enum Kind { Complete, Spoiled, Ended, Open } kind = Open; // Ended: too deep and too large at `at`
        std::size_t at = 0;
        bool too_deep = false;
    };
    enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, After };

    static bool scalar_byte(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
               c == '.';
    }

    static Event check(std::string_view t, std::size_t s, std::size_t limit) {
        std::string stack = "{";
        Expect expect = Expect::KeyOrClose;
        bool in_string = false, key = false, escape = false, scalar = false, was_deep = false;
        for (std::size_t i = s + 1; i < t.size(); ++i) {
            const bool too_large = i - s >= limit;
            if (too_large && was_deep)
                return {Event::Ended, i, true};
            const char c = t[i];
            if (in_string) {
                if (escape)
                    escape = false;
                else if (c == '\\')
                    escape = true;
                else if (c == '"') {
                    in_string = false;
                    expect = key ? Expect::Colon : Expect::After;
                }
                continue;
            }
            const bool value_next = expect == Expect::Value || expect == Expect::ValueOrClose;
            bool ok = true;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                scalar = false;
            } else if (c == '"') {
                ok = value_next || expect == Expect::Key || expect == Expect::KeyOrClose;
                key = !value_next;
                in_string = true;
                scalar = false;
            } else if (c == ':') {
                ok = expect == Expect::Colon;
                expect = Expect::Value;
                scalar = false;
            } else if (c == ',') {
                ok = expect == Expect::After;
                expect = stack.back() == '{' ? Expect::Key : Expect::Value;
                scalar = false;
            } else if (c == '{' || c == '[') {
                ok = value_next;
                scalar = false;
                if (ok && stack.size() >= static_cast<std::size_t>(MessageFramer::MAX_NESTING_DEPTH)) {
                    if (too_large)
                        return {Event::Ended, i, true};
                    was_deep = true;
                }
                if (ok) {
                    stack += c;
                    expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
                }
            } else if (c == '}' || c == ']') {
                const bool object = c == '}';
                ok = stack.back() == (object ? '{' : '[') &&
                     (expect == Expect::After || expect == (object ? Expect::KeyOrClose : Expect::ValueOrClose));
                scalar = false;
                if (ok) {
                    stack.pop_back();
                    expect = Expect::After;
                    if (stack.empty())
                        return {Event::Complete, i, was_deep};
                }
            } else if (scalar_byte(c)) {
                if (value_next) {
                    scalar = true;
                    expect = Expect::After;
                } else {
                    ok = expect == Expect::After && scalar;
                }
            } else {
                ok = false;
            }
            if (!ok)
                return {Event::Spoiled, i, false};
        }
        return {Event::Open, 0, false};
    }
};

} // namespace keyvane::test
