#include "utils/text_safety.h"

namespace keyvane {

bool is_bidi_control(char16_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

QString without_bidi_controls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (!is_bidi_control(c.unicode()))
            out += c;
    return out;
}

QString isolated_name(const QString& text) {
    const QString name = without_bidi_controls(text);
    bool right_to_left = false;
    for (const QChar c : name) {
        const QChar::Direction d = c.direction();
        if (d == QChar::DirR || d == QChar::DirAL) {
            right_to_left = true;
            break;
        }
    }
    if (!right_to_left)
        return name;
    // FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE: the name keeps its own direction inside, the line keeps
    // its order outside.
    return QChar(0x2068) + name + QChar(0x2069);
}

} // namespace keyvane
