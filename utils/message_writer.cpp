#include "utils/message_writer.h"

namespace keyvane {

std::string write_message(const nlohmann::ordered_json& message) {
    const std::string compact = message.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    // The compact form has no whitespace at all; add the blank after every comma and colon outside strings.
    std::string out;
    out.reserve(compact.size() + compact.size() / 4);
    bool in_string = false;
    bool escape = false;
    for (char c : compact) {
        out.push_back(c);
        if (escape) {
            escape = false;
        } else if (in_string) {
            if (c == '\\')
                escape = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':') {
            out.push_back(' ');
        }
    }
    return out;
}

} // namespace keyvane
