// The program against a server that sends faster than any window can draw: large Configurations and States
// without a pause. Its memory stays bounded and SIGTERM still ends it in order.
#include "support/program_runner.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

using keyvane::test::ProgramRunner;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program under a sanitizer keeps freed memory in quarantine and shadows all of it: the bound there only
// tells bounded from unbounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double MEMORY_BOUND_MIB = 1500;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double MEMORY_BOUND_MIB = 1500;
#else
constexpr double MEMORY_BOUND_MIB = 200;
#endif
#else
constexpr double MEMORY_BOUND_MIB = 200;
#endif

// A layout of `n` antennas (the first 15 on a 3 x 5 deck) and a State that moves TX and RX to antenna `active`.
json configuration(int n) {
    json antennas = json::array();
    for (int i = 0; i < n; ++i)
        antennas.push_back({{"Antenna", i + 1},
                            {"ShortName", "Antenna " + std::to_string(i + 1)},
                            {"LongName", std::string(200, 'x')},
                            {"Row", i / 5},
                            {"Column", i % 5}});
    return {{"Message", "Configuration"}, {"Parameters", {{"Antennas", antennas}, {"Functions", json::array()}}}};
}

json state(int n, int active) {
    json antennas = json::array();
    for (int i = 0; i < n; ++i)
        antennas.push_back({{"Antenna", i + 1}, {"TX", i + 1 == active ? 2 : 1}, {"RX", i + 1 == active ? 2 : 1}});
    return {{"Message", "State"}, {"Parameters", {{"Antennas", antennas}}}};
}

} // namespace

TEST(FloodTest, MemoryStaysBoundedAndSigtermWorks) {
    TempDir dir;
    const fs::path cfg = dir / "cfg";
    fs::create_directories(cfg);
    fs::create_directories(dir / "home");
    TelquaTestServer server;
    keyvane::test::write_file(cfg / "config.json", json({{"app", {{"first_launch", false}}},
                                                         {"zorva", {{"host", "127.0.0.1"}, {"port", server.port()}}},
                                                         {"logging", {{"level", "INFO"}}}})
                                                       .dump());
    ProgramRunner program({"--config-dir", cfg.string()}, dir / "home", dir / "stderr");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(server.wait_for_messages(1, 60s)) << program.log();

    const std::string big = configuration(2000).dump(); // about 0.6 MB
    const std::string states = state(2000, 1).dump();
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int i = 0; flooding; ++i)
            if (!server.send(i % 4 == 0 ? big : states))
                break;
    });
    double largest = 0;
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until && program.running()) {
        largest = std::max(largest, program.resident_mib());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(program.running()) << program.log().substr(0, 4000);
    RecordProperty("largest_resident_mib", static_cast<int>(largest));
    EXPECT_LT(largest, MEMORY_BOUND_MIB) << "MiB resident during the flood";

    // Asked to end while the flood goes on.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(program.stop(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    flooding = false;
    server.close_connection();
    flood.join();
    EXPECT_TRUE(program.logged("main - INFO - Exit code: 0"));
}
