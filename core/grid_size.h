// The size of a grid of deck keys: the physical deck's, the on-screen deck's, the switch's layout.
#pragma once

namespace keyvane {

struct GridSize {
    int rows = 0;
    int columns = 0;
    bool operator==(const GridSize&) const = default;
};

} // namespace keyvane
