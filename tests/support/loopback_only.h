// Whether this process sees no network but loopback (a network namespace of its own with only `lo`, as
// scripts/test makes): a test that lets the program use the default server address, a LAN address, runs only
// there, so that it can never reach another machine.
#pragma once

#include <fstream>
#include <string>

namespace keyvane::test {

inline bool network_is_loopback_only() {
    // The interfaces of this process's own network namespace (/sys/class/net shows those of whoever mounted /sys).
    std::ifstream dev("/proc/self/net/dev");
    if (!dev)
        return false;
    std::string line;
    int interfaces = 0;
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue; // the two heading lines
        const auto first = line.find_first_not_of(' ');
        if (line.substr(first, colon - first) != "lo")
            return false;
        ++interfaces;
    }
    return interfaces > 0;
}

} // namespace keyvane::test
