#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keyvane {
// What the info bar shows: every active antenna of each side in table order, the band, and whether it is live.
struct InfoSummary {
    std::vector<std::string> tx_names;
    std::vector<std::string> rx_names;
    std::optional<double> lower_khz;
    std::optional<double> upper_khz;
    bool live = true; // false while the server is not connected: the values are the last known ones
};
} // namespace keyvane
