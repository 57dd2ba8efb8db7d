// Text from outside (the switch's antenna and function names) made safe to show: the invisible controls that
// change the direction of the text around them (overrides, embeddings, isolates, marks) are dropped, so a name
// cannot draw itself as another ("\u202Eevil" shown as "live") or turn the text after it around. Plain functions,
// any thread.
#pragma once

#include <QString>

namespace keyvane {

// True for U+202A-U+202E, U+2066-U+2069, U+200E, U+200F and U+061C.
bool is_bidi_control(char16_t c);

// `text` without those controls; letters of any script stay as they are.
QString without_bidi_controls(const QString& text);

// For a name set into a longer line (the info bar, a tool tip): the controls dropped, and a name holding
// right-to-left letters wrapped in a first-strong isolate, so that it cannot reorder the text beside it.
QString isolated_name(const QString& text);

} // namespace keyvane
