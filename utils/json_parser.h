// The framer of the incoming TELQUA stream: cuts a byte stream into JSON objects by counting braces (outside
// strings, honouring backslash escapes), since the server does not separate its messages. Works on bytes, so a
// UTF-8 character split between two reads arrives whole. Used by one thread at a time (the receiver of one
// connection); not thread-safe.
#pragma once

#include "utils/json_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class JSONParser {
public:
    using json = nlohmann::ordered_json;

    // An object still open after this many bytes is dropped (logged at ERROR): the rest of it is skipped, its
    // braces still counted but nothing kept, and framing resumes right after it. A peer that never closes a brace
    // cannot exhaust memory.
    static constexpr std::size_t MAX_PENDING_BYTES = 16 * 1024 * 1024;
    // A complete object nested deeper than this (objects and arrays counted together) is not parsed but logged
    // and skipped like invalid JSON: parsing and copying a message recurse once per level, so a few hundred
    // thousand opening brackets from a peer would otherwise overflow the receiver's stack.
    static constexpr int MAX_NESTING_DEPTH = 512;

    explicit JSONParser(std::size_t max_pending_bytes = MAX_PENDING_BYTES) : max_pending_(max_pending_bytes) {}

    // The objects completed by `data`, in stream order. Balanced text that is not valid JSON is logged and
    // skipped. A closing brace that closes nothing drives the depth below zero for the rest of this call, so later
    // objects of the same call are not recognised; bytes outside objects are discarded. The scan state of an
    // unfinished object is kept, so no byte is scanned twice.
    std::vector<json> feed(std::string_view data);

    // Forgets any unfinished object.
    void reset();

    // The bytes of the unfinished object, from its opening brace; empty when none is open.
    const std::string& buffer() const { return buffer_; }

private:
    void _parse(std::string_view text, std::vector<json>& out);
    void _fresh_counters();

    std::size_t max_pending_;
    JsonReader reader_; // the fast path of _parse; nlohmann parses what it gives up on
    std::string buffer_;
    std::int64_t depth_ = 0;
    bool open_ = false;     // an object's first brace has been seen and the object is not complete yet
    bool skipping_ = false; // the open object grew too large and is being skipped
    bool in_string_ = false;
    bool escape_ = false;
};

// Which form of the framer's 64-byte scan this build runs: "sse2" where the compiler targets SSE2 (every amd64
// build), "portable" elsewhere (arm64): eight bytes per 64-bit word, independent of byte order and alignment.
std::string_view json_block_scan();

} // namespace keyvane
