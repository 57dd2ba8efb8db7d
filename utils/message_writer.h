// The wire form of an outgoing TELQUA message: the JSON text of any value with object keys in insertion order,
// one blank after each comma and after each colon, no other whitespace, and every character outside ASCII written
// as a \u escape. Used by the server client and by anything else that speaks for a TELQUA peer. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace keyvane {

// Bytes that are not valid UTF-8 inside strings are written as \ufffd; throws only when memory runs out.
std::string write_message(const nlohmann::ordered_json& message);

} // namespace keyvane
