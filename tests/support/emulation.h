// Whether the tests run under a user-mode emulator (the arm64 build under qemu): everything there is many times
// slower, so bounds on how quickly something happens are widened and checks that two calls follow each other
// within a millisecond cannot be made.
#pragma once

#include <cstdlib>

namespace keyvane::test {

inline bool under_emulator() { return std::getenv("KEYVANE_UNDER_EMULATOR") != nullptr; }

} // namespace keyvane::test
