// The framer of the incoming TELQUA stream: cuts a byte stream into JSON objects by counting braces (outside
// strings, honouring backslash escapes), since the server does not separate its messages. Works on bytes, so a
// UTF-8 character split between two reads arrives whole. Used by one thread at a time (the receiver of one
// connection); not thread-safe.
#pragma once

#include "utils/json_reader.h"
#include "utils/log_limiter.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class MessageFramer {
public:
    using json = nlohmann::ordered_json;

    // An object still open after this many bytes is dropped (logged at ERROR): the rest of it is skipped, still
    // checked but nothing kept, and framing resumes right after it; one nested too deep to be delivered ends
    // right there instead (see MAX_NESTING_DEPTH). A peer that never closes a brace cannot exhaust memory.
    static constexpr std::size_t MAX_PENDING_BYTES = 16 * 1024 * 1024;
    // A complete object nested deeper than this (objects and arrays counted together) is not parsed but logged
    // and skipped like invalid JSON: parsing and copying a message recurse once per level, so a few hundred
    // thousand opening brackets from a peer would otherwise overflow the receiver's stack. The framer checks the
    // nesting exactly at every depth, so a too-deep object ends where its text ends or can no longer become JSON;
    // one still open when it reaches MAX_PENDING_BYTES ends there (as does a too large one that nests too deep),
    // and framing resumes at that byte.
    static constexpr int MAX_NESTING_DEPTH = 512;
    // A spoiled object of at most this many bytes is searched again for an object start after its own brace (the
    // next message may begin inside it, for instance in what looked like a string of a truncated message). The
    // search work of one call is bounded as well, so hostile input cannot make it quadratic without limit.
    static constexpr std::size_t MAX_RESCAN_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_RESCAN_WORK = 32 * 1024 * 1024;

    explicit MessageFramer(std::size_t max_pending_bytes = MAX_PENDING_BYTES);
    ~MessageFramer();
    MessageFramer(MessageFramer&&) noexcept;
    MessageFramer& operator=(MessageFramer&&) noexcept;

    // The objects completed by `data`, in stream order. While an object is open its text is checked as it comes:
    // as soon as it can no longer become valid JSON (a brace where a key belongs, a truncated object followed by
    // the next message, random bytes) it is given up, the resynchronisation is logged, and framing starts again
    // at the next opening brace after the spoiled object's own. Complete text that still does not parse (a
    // misspelt literal) is logged and skipped. Bytes outside objects, a stray closing brace among them, are
    // discarded. An object that arrives whole within one call is checked and built by the reader in one pass; the
    // byte-wise check runs on objects that span calls and on what the reader gives up on. The scan state of an
    // unfinished object is kept, so no byte is scanned twice in the normal case.
    std::vector<json> feed(std::string_view data);

    // Forgets any unfinished object.
    void reset();

    // The bytes of the unfinished object, from its opening brace; empty when none is open.
    const std::string& buffer() const { return buffer_; }

private:
    // What may come next inside the open object.
    enum class Expect : std::uint8_t { Value, ValueOrClose, Key, KeyOrClose, Colon, After };

    // Scans `view` from `from` on. Returns the index of a byte that spoils the open object, or npos at the end of
    // the view. `carry_from`: where bytes of an object carried into this view begin.
    // `whole_first`: an object that starts in `view` is first offered whole to the reader.
    std::size_t _scan(std::string_view view, std::size_t from, std::size_t carry_from, std::vector<json>& out,
                      bool whole_first);
    // Gives the open object up at the byte `bad` of `view`: logs it (when `report`), returns the object's bytes
    // after its brace through `bad` to be searched again (empty when too large for that, or when nothing of it is
    // kept; then `restart_at_bad` says whether `bad` itself opens the next object), and closes the object.
    std::string _give_up(std::string_view view, std::size_t bad, std::size_t carry_from, std::size_t& work,
                         bool& restart_at_bad, bool report);
    std::size_t _fast(const char* p, std::size_t i, std::size_t end);
    void _open(std::size_t at);
    void _close_object();
    void _parse(std::string_view text, std::vector<json>& out);

    std::size_t max_pending_;
    // Unparsable objects and resynchronisations of one stream: one line a second of each, then a count.
    std::unique_ptr<logging::LogLimiter> limiter_;
    JsonReader reader_; // the fast path of _parse; nlohmann parses what it gives up on
    std::string buffer_;
    std::size_t last_count_ = 0; // objects the last call completed: room for as many in the next call's result

    bool open_ = false;     // an object's first brace has been seen and the object is not complete yet
    bool carried_ = false;  // the open object began in an earlier view; its bytes so far are in buffer_
    bool skipping_ = false; // the open object grew too large: still checked, nothing kept
    std::size_t start_ = 0; // where the open object began in the current view, unless carried
    std::size_t limit_ = 0; // index in the current view of the first byte the open object may not grow to
    // Syntax state of the open object.
    std::string stack_;         // '{' or '[' per open level
    bool was_too_deep_ = false; // the open object has nested deeper than MAX_NESTING_DEPTH
    Expect expect_ = Expect::KeyOrClose;
    bool in_string_ = false;
    bool key_string_ = false;
    bool escape_ = false;
    bool in_scalar_ = false;
};

// Which form of the framer's 64-byte scan this build runs: "sse2" where the compiler targets SSE2 (every amd64
// build), "portable" elsewhere (arm64): eight bytes per 64-bit word, independent of byte order and alignment.
std::string_view json_block_scan();

} // namespace keyvane
