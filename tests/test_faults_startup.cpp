// The program started on a configuration directory where something cannot be written: the directory itself cannot
// be created, config.json cannot be replaced, the themes folder cannot be created, the log file cannot be opened.
// Tests run as root in CI, so each is made with a file of the wrong kind where a directory or a file should be,
// not with permissions. The program starts, says so in its log, runs (it frames and applies what the loopback
// server sends, or waits in the first-launch welcome), and stops in order when asked to.
#include "core/config_manager.h"
#include "support/program_runner.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using keyvane::ConfigManager;
using keyvane::test::read_file;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using json = ConfigManager::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Program = keyvane::test::ProgramRunner;

const json SERVER = json::parse(R"({"Message": "Server", "Parameters": {"Rows": 3, "Columns": 5, "TXRX": true}})");
const json CONFIGURATION = json::parse(R"({"Message": "Configuration", "Parameters": {"Antennas": [
    {"Antenna": 1, "ShortName": "Yagi", "Row": 0, "Column": 0},
    {"Antenna": 2, "ShortName": "Dipole", "Row": 0, "Column": 1}], "Functions": []}})");
const json STATE =
    json::parse(R"({"Message": "State", "Parameters": {"Antennas": [{"Antenna": 1, "TX": 2, "RX": 2}]}})");

struct Case {
    const char* name;
    // Prepares the configuration directory (it exists, with a config.json that reaches the server) and returns the
    // directory to start with.
    std::function<fs::path(const fs::path& dir)> break_it;
    std::vector<std::string> extra_args;
    std::vector<std::string> expected; // log lines (fragments) that say what failed
};

class StartupFault : public ::testing::TestWithParam<Case> {
protected:
    TempDir sandbox;
    TelquaTestServer server;
};

} // namespace

TEST_P(StartupFault, ProgramStartsSaysSoAndRuns) {
    const Case& c = GetParam();
    const fs::path dir = sandbox / "config";
    {
        ConfigManager config(dir);
        config.load();
        config.set("app", "first_launch", false);
        config.set("zorva", "host", "127.0.0.1");
        config.set("zorva", "port", server.port());
        ASSERT_TRUE(config.save());
    }
    fs::create_directories(sandbox / "home");
    std::vector<std::string> args{"--config-dir", c.break_it(dir).string()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Program program(args, sandbox / "home", sandbox / "stderr");
    ASSERT_TRUE(program.started());

    ASSERT_TRUE(program.wait_for("main - INFO - === Entering event loop ===")) << program.log();
    for (const auto& line : c.expected)
        EXPECT_TRUE(program.logged(line)) << "missing: " << line << "\n" << program.log();
    // It runs: the server's messages are framed, handed to the GUI thread and applied to the model there.
    ASSERT_TRUE(server.wait_for_messages(1, 60s));
    ASSERT_TRUE(server.send_message(SERVER) && server.send_message(CONFIGURATION) && server.send_message(STATE));
    EXPECT_TRUE(program.wait_for("state_manager - INFO - State updated for 1 item(s)")) << program.log();

    EXPECT_EQ(program.stop(), 0) << program.log();
    EXPECT_TRUE(program.logged("main - INFO - Exit code: 0")) << program.log();
}

INSTANTIATE_TEST_SUITE_P(
    UnwritablePlaces, StartupFault,
    ::testing::Values(
        Case{"ConfigFileCannotBeReplaced",
             [](const fs::path& dir) {
                 fs::create_directory(dir / "config.json.tmp"); // where every save writes first
                 return dir;
             },
             {"--deck-serial", "AL12K1A01234"}, // saved at once, before anything else
             {"config_manager - ERROR - Error saving config: cannot open '", "config.json.tmp': Is a directory",
              "main - ERROR - Deck serial could not be saved: cannot open '"}},
        Case{"ThemesFolderCannotBeCreated",
             [](const fs::path& dir) {
                 keyvane::test::write_file(dir / "themes", "not a folder");
                 return dir;
             },
             {},
             {"theme_manager - ERROR - Cannot create theme directory ",
              "application_controller - ERROR - ✗ Failed to load theme, renderer will use fallback"}},
        // The lock against a second copy cannot be made: the program runs, and says that it is not protected.
        Case{"LockFileCannotBeOpened",
             [](const fs::path& dir) {
                 fs::create_directory(dir / "keyvane.lock");
                 return dir;
             },
             {},
             {"main - WARNING - The lock file ", "keyvane.lock cannot open: Is a directory. A second copy of Keyvane "
                                                 "started with this configuration directory would not be stopped."}},
        Case{"LogFileCannotBeOpened",
             [](const fs::path& dir) {
                 fs::create_directory(dir / "keyvane.log");
                 return dir;
             },
             {},
             {"main - ERROR - Failed to create log file handler: cannot open '", "keyvane.log': Is a directory"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A configuration directory that cannot even be created: nothing can be read or written there, so the program
// starts on the defaults, which make it a first start, and waits in the first-launch welcome.
TEST(StartupFaults, ConfigDirectoryThatCannotBeCreated) {
    TempDir sandbox;
    keyvane::test::write_file(sandbox / "plain", "a file where a folder of the path should be");
    fs::create_directories(sandbox / "home");
    Program program({"--config-dir", (sandbox / "plain" / "config").string()}, sandbox / "home", sandbox / "stderr");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for("main - INFO - First launch detected")) << program.log();
    for (const char* line : {"config_manager - ERROR - Error saving config: ",
                             "main - ERROR - Failed to create log file handler: cannot open '"})
        EXPECT_TRUE(program.logged(line)) << "missing: " << line << "\n" << program.log();
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.stop(), 0) << program.log();
    EXPECT_TRUE(program.logged("main - INFO - Application startup cancelled by user")) << program.log();
}

// A config.json damaged by hand (one trailing comma): the program says so, is not fooled into a first launch by
// the defaults it falls back to, and keeps the damaged file beside before it writes the defaults.
TEST(StartupFaults, DamagedConfigurationIsReportedAndKeptBeside) {
    TempDir sandbox;
    const fs::path dir = sandbox / "config";
    fs::create_directories(dir);
    const std::string text = R"({"zorva": {"host": "127.0.0.1", "port": 1,}})";
    keyvane::test::write_file(dir / "config.json", text);
    fs::create_directories(sandbox / "home");
    Program program({"--config-dir", dir.string()}, sandbox / "home", sandbox / "stderr");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for("main - INFO - Application ready")) << program.log();
    EXPECT_TRUE(program.logged("config_manager - WARNING - " + (dir / "config.json").string() +
                               " is damaged (not valid JSON); defaults in use; the file will be kept as " +
                               (dir / "config.json.damaged").string() + " before it is saved over"))
        << program.log();
    EXPECT_TRUE(program.logged("main - INFO - Configuration file damaged: starting with the defaults, not as a first "
                               "launch"))
        << program.log();
    EXPECT_FALSE(program.logged("First launch detected")) << program.log();
    EXPECT_EQ(program.stop(), 0) << program.log();
    EXPECT_EQ(keyvane::test::read_file(dir / "config.json.damaged"), text);
    EXPECT_EQ(nlohmann::json::parse(keyvane::test::read_file(dir / "config.json"))["app"]["first_launch"], false);
}

// Each signal by which a terminal or a service manager ends a program (SIGHUP: the terminal went away) stops it in
// order, as quitting does: the controller stops (the deck is reset) and the exit status is 0.
TEST(StartupFaults, TerminationSignalsStopTheProgramInOrder) {
    for (const auto& [signal, name] :
         std::vector<std::pair<int, const char*>>{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        TempDir sandbox;
        TelquaTestServer server;
        const fs::path dir = sandbox / "config";
        {
            ConfigManager config(dir);
            config.load();
            config.set("app", "first_launch", false);
            config.set("zorva", "host", "127.0.0.1");
            config.set("zorva", "port", server.port());
            ASSERT_TRUE(config.save());
        }
        fs::create_directories(sandbox / "home");
        Program program({"--config-dir", dir.string()}, sandbox / "home", sandbox / "stderr");
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.wait_for("main - INFO - === Entering event loop ===")) << program.log();
        EXPECT_EQ(program.stop(60s, signal), 0) << program.log();
        for (const char* line :
             {"main - INFO - Termination signal received, closing",
              "application_controller - INFO - === Application Stopped ===", "main - INFO - Exit code: 0"})
            EXPECT_TRUE(program.logged(line)) << "missing: " << line << "\n" << program.log();
    }
}
