// The program without a window: the program itself started with no display at all, reaching the switch, applying
// a changed config.json on SIGHUP and ending on SIGTERM; the runner in-process with a simulated deck; the settings
// commands of the command line; the view that writes to the log.

#include "core/config_commands.h"
#include "core/config_manager.h"
#include "core/controller/headless_runner.h"
#include "core/controller/log_view.h"
#include "streamdeck/stream_deck.h"
#include "support/emulation.h"
#include "support/gui_application.h"
#include "support/log_capture.h"
#include "support/program_runner.h"
#include "support/simulated_streamdeck.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/test_switch.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using keyvane::ConfigCommands;
using keyvane::ConfigManager;
using keyvane::test::LogCapture;
using keyvane::test::ProgramRunner;
using keyvane::test::read_file;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::TelquaTestServer;
using keyvane::test::TempDir;
using keyvane::test::wait_until;
using namespace std::chrono_literals;

// A configuration directory that can only reach loopback: the program never falls back to the LAN default.
fs::path configured_dir(const fs::path& dir, int port) {
    ConfigManager cm(dir);
    cm.load();
    cm.set("zorva", "host", "127.0.0.1");
    cm.set("zorva", "port", port);
    cm.set("logging", "file", false);
    EXPECT_TRUE(cm.save());
    return dir;
}

std::string device_and_inode(const fs::path& file) {
    struct stat st = {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The program as a service starts it: no display of any kind in its environment (and a platform named that would
// need one), its console output going to the journal.
class HeadlessProgram : public ::testing::Test {
protected:
    // A program under a user-mode emulator cannot start another one (scripts/cross-arm64 runs the packaged
    // program without a window itself).
    void SetUp() override {
        if (keyvane::test::under_emulator())
            GTEST_SKIP() << "starts the program";
    }
    ProgramRunner start(const fs::path& dir) {
        std::ofstream(err_path()).flush(); // the journal's stream: its device and inode are known before the start
        return ProgramRunner({"--headless", "--config-dir", dir.string()}, home.path(), err_path(),
                             {{"DISPLAY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"QT_QPA_PLATFORM", "xcb"},
                              {"JOURNAL_STREAM", device_and_inode(err_path())}});
    }
    // A settings command of the command line, run to its end; its exit status.
    int command(const std::vector<std::string>& args) {
        ProgramRunner runner(args, home.path(), out.path() / "command.err");
        EXPECT_TRUE(wait_until([&] { return !runner.running(); }, 60s));
        return runner.stop(1s);
    }
    fs::path err_path() const { return out.path() / "keyvane.err"; }

    TempDir home;
    TempDir out;
};

TEST_F(HeadlessProgram, ReachesTheSwitchWithoutADisplayAndEndsInOrderOnSigterm) {
    TelquaTestServer server;
    const auto dir = configured_dir(home.path() / "cfg", server.port());
    ProgramRunner program = start(dir);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(server.wait_for_messages(1, 60s)) << program.log();
    EXPECT_EQ(server.messages().at(0)["Message"], "Hello");
    ASSERT_TRUE(program.wait_for("=== Entering event loop ===")) << program.log();
    server.send_message(keyvane::test::switch_fixture::server_info());
    server.send_message(keyvane::test::switch_fixture::configuration());
    server.send_message(keyvane::test::switch_fixture::state(2, 2));
    ASSERT_TRUE(program.wait_for("TX: Yagi, RX: Yagi, band: 1800 - 30000 kHz")) << program.log();

    const auto asked = std::chrono::steady_clock::now();
    const int status = program.stop(30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(status, 0) << program.log();
    // Well below the 5 s a blocked socket would take, even on a loaded machine (it takes a few ms here).
    EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string log = program.log();
    std::size_t at = 0;
    for (const char* line : {"<6>", "headless - INFO - Running without a window", "=== Application Started ===",
                             "Termination signal received, closing", "=== Application Stopped ===", "Exit code: 0"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    }
    // Under the journal every line carries its priority. With an address set, no advice on what to set.
    EXPECT_NE(log.find("<4>"), std::string::npos) << log;
    EXPECT_EQ(log.find("Set the switch address with"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" - ") != std::string::npos) {
            EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
        }
    EXPECT_TRUE(server.wait_for_connection_closed(10s));
}

// The workflow of a machine without a screen: --set while the program runs, then SIGHUP. A damaged file is not
// applied: the program keeps the settings in use.
TEST_F(HeadlessProgram, SighupAppliesTheSettingsSetMeanwhileAndKeepsThemWhenTheFileIsDamaged) {
    TelquaTestServer first;
    TelquaTestServer second;
    const auto dir = configured_dir(home.path() / "cfg", first.port());
    ProgramRunner program = start(dir);
    ASSERT_TRUE(first.wait_for_messages(1, 60s)) << program.log();
    ASSERT_TRUE(program.wait_for("=== Entering event loop ===")) << program.log();

    ASSERT_EQ(command({"--config-dir", dir.string(), "--set", "zorva.port=" + std::to_string(second.port()), "--set",
                       "zorva.station=3"}),
              0)
        << read_file(out.path() / "command.err");
    ::kill(program.pid(), SIGHUP);
    ASSERT_TRUE(second.wait_for_messages(1, 60s)) << program.log();
    EXPECT_EQ(second.messages().at(0)["Message"], "Hello");
    EXPECT_EQ(second.messages().at(0)["Parameters"]["Radios"][0]["Station"], 3) << second.messages().at(0).dump();
    EXPECT_TRUE(program.wait_for("Applying zorva.port = " + std::to_string(second.port()))) << program.log();
    EXPECT_TRUE(program.wait_for("Applying zorva.station = 3")) << program.log();
    EXPECT_TRUE(first.wait_for_connection_closed(30s)) << "the old server's connection ends";

    {
        std::ofstream file(dir / "config.json", std::ios::trunc);
        file << "{\"zorva\": {\"host\": ";
    }
    ::kill(program.pid(), SIGHUP);
    ASSERT_TRUE(program.wait_for("config.json not applied")) << program.log();
    EXPECT_TRUE(program.running());
    EXPECT_EQ(second.connection_count(), 1) << "the connection in use stays";
    EXPECT_EQ(first.connection_count(), 1);
    EXPECT_EQ(program.stop(30s), 0) << program.log();
}

// The command-line settings, each on a file holding known values: the good ones are written with the type of the
// setting's default; a bad key, a bad value or a value of the wrong type leaves the file as it was and answers 2.
TEST(ConfigCommands, SetChecksEveryValueByTheStoresRulesAndWritesOnlyWhenAllAreGood) {
    struct Case {
        std::vector<std::string> set;
        int status;
        const char* section; // what the file holds afterwards (for a good case)
        const char* key;
        ConfigManager::json value;
        const char* error = ""; // a part of the message for a bad case
    };
    const Case cases[] = {
        {{"zorva.host=10.0.0.5"}, 0, "zorva", "host", "10.0.0.5"},
        {{"zorva.station=2", "zorva.radio=4"}, 0, "zorva", "station", 2},
        {{"deck.brightness=0"}, 0, "deck", "brightness", 0},
        {{"app.preserve_rx_only=false"}, 0, "app", "preserve_rx_only", false},
        {{"logging.level=DEBUG"}, 0, "logging", "level", "DEBUG"},
        {{"deck.virtual_deck_model=xl"}, 0, "deck", "virtual_deck_model", "xl"},
        {{"deck.selected_serial=AL12K1A01234"}, 0, "deck", "selected_serial", "AL12K1A01234"},
        {{"deck.selected_serial="}, 0, "deck", "selected_serial", nullptr},
        {{"zorva.port=65536"}, 2, nullptr, nullptr, nullptr, "between 1 and 65535"},
        {{"deck.brightness=-1"}, 2, nullptr, nullptr, nullptr, "between 0 and 100"},
        {{"timing.long_press_ms=99"}, 2, nullptr, nullptr, nullptr, "long_press_ms"},
        {{"logging.level=debug"}, 2, nullptr, nullptr, nullptr, "Invalid logging level: debug"},
        {{"zorva.port=12059.5"}, 2, nullptr, nullptr, nullptr, "whole number"},
        {{"zorva.port=0x10"}, 2, nullptr, nullptr, nullptr, "whole number"},
        {{"zorva.station=99999999999999999999"}, 2, nullptr, nullptr, nullptr, "whole number"},
        {{"app.first_launch=yes"}, 2, nullptr, nullptr, nullptr, "true or false"},
        {{"zorva.host="}, 2, nullptr, nullptr, nullptr, "zorva.host"},
        {{"deck.virtual_deck_model=XL"}, 2, nullptr, nullptr, nullptr, "mini"},
        {{"zorva.prot=1"}, 2, nullptr, nullptr, nullptr, "unknown setting 'zorva.prot'"},
        {{"radio.port=1"}, 2, nullptr, nullptr, nullptr, "unknown section 'radio'"},
        {{"deck.known_decks=[]"}, 2, nullptr, nullptr, nullptr, "unknown setting"},
        {{"zorva.port"}, 2, nullptr, nullptr, nullptr, "no value"},
        {{"port=1"}, 2, nullptr, nullptr, nullptr, "section.key"},
        // One bad change among good ones: none is written.
        {{"zorva.host=10.0.0.9", "zorva.port=0"}, 2, nullptr, nullptr, nullptr, "between 1 and 65535"},
    };
    LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.set));
        TempDir dir;
        const fs::path cfg = configured_dir(dir / "cfg", 12000);
        const std::string before = read_file(cfg / "config.json");
        ConfigCommands commands;
        commands.set = c.set;
        std::ostringstream out, err;
        EXPECT_EQ(keyvane::run_config_commands(cfg, commands, out, err), c.status) << err.str();
        EXPECT_EQ(out.str(), "");
        if (c.status != 0) {
            EXPECT_EQ(read_file(cfg / "config.json"), before) << "nothing written";
            EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
            EXPECT_NE(err.str().find("Nothing was changed."), std::string::npos) << err.str();
            continue;
        }
        ConfigManager after(cfg);
        const auto tree = after.load();
        EXPECT_EQ(tree[c.section][c.key], c.value) << tree.dump();
        EXPECT_EQ(tree["zorva"]["port"], 12000) << "the other settings stay";
        EXPECT_EQ(after.startup_notice(), "");
    }
}

// A file that is no JSON is not replaced by the defaults and one change; one whose values break the rules can be
// mended by setting them.
TEST(ConfigCommands, SetLeavesADamagedFileAloneAndMendsABadValue) {
    LogCapture logs;
    TempDir dir;
    fs::create_directories(dir / "cfg");
    keyvane::test::write_file(dir / "cfg" / "config.json", "{\"zorva\": {\"host\": \"127.0.0.1\",");
    ConfigCommands commands;
    commands.set = {"zorva.port=2000"};
    std::ostringstream out, err;
    EXPECT_EQ(keyvane::run_config_commands(dir / "cfg", commands, out, err), 1);
    EXPECT_NE(err.str().find("is damaged (it is not valid JSON)"), std::string::npos) << err.str();
    EXPECT_EQ(read_file(dir / "cfg" / "config.json"), "{\"zorva\": {\"host\": \"127.0.0.1\",");
    EXPECT_EQ(fs::directory_iterator(dir / "cfg")->path().filename(), "config.json") << "nothing beside it";

    keyvane::test::write_file(dir / "cfg" / "config.json", R"({"zorva": {"host": "127.0.0.1", "port": 0}})");
    std::ostringstream out2, err2;
    EXPECT_EQ(keyvane::run_config_commands(dir / "cfg", commands, out2, err2), 0) << err2.str();
    const auto tree = ConfigManager(dir / "cfg").load();
    EXPECT_EQ(tree["zorva"]["port"], 2000);
    EXPECT_EQ(tree["zorva"]["host"], "127.0.0.1");
}

// Root changing the settings of the service's user leaves the file to that user, so that the service can still
// write it.
TEST(ConfigCommands, SetAsRootKeepsTheFilesOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    LogCapture logs;
    TempDir dir;
    const fs::path cfg = configured_dir(dir / "cfg", 12000);
    ASSERT_EQ(::chown(cfg.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chown((cfg / "config.json").c_str(), 4321, 4322), 0);
    ConfigCommands commands;
    commands.set = {"zorva.station=5"};
    std::ostringstream out, err;
    ASSERT_EQ(keyvane::run_config_commands(cfg, commands, out, err), 0) << err.str();
    struct stat st = {};
    ASSERT_EQ(::stat((cfg / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(ConfigManager(cfg).load()["zorva"]["station"], 5);
}

TEST(ConfigCommands, GetAndShowConfigPrintWhatIsStoredAndCreateNothing) {
    LogCapture logs;
    TempDir dir;
    const fs::path cfg = configured_dir(dir / "cfg", 12345);
    ConfigCommands commands;
    commands.get = {"zorva.host", "zorva.port", "deck.selected_serial", "app.first_launch"};
    commands.show_config = true;
    std::ostringstream out, err;
    ASSERT_EQ(keyvane::run_config_commands(cfg, commands, out, err), 0) << err.str();
    const std::string text = out.str();
    ASSERT_EQ(text.rfind("127.0.0.1\n12345\nnull\ntrue\n{", 0), 0u) << text;
    EXPECT_EQ(ConfigManager::json::parse(text.substr(text.find('{')))["zorva"]["port"], 12345);

    // Reading from a directory that does not exist shows the defaults and writes nothing.
    std::ostringstream out2, err2;
    ConfigCommands get_only;
    get_only.get = {"deck.brightness"};
    EXPECT_EQ(keyvane::run_config_commands(dir / "none", get_only, out2, err2), 0) << err2.str();
    EXPECT_EQ(out2.str(), "70\n");
    EXPECT_FALSE(fs::exists(dir / "none"));

    for (const char* bad : {"zorva.nothing", "nothing", "window.x"}) {
        std::ostringstream o, e;
        ConfigCommands c;
        c.get = {bad};
        EXPECT_EQ(keyvane::run_config_commands(cfg, c, o, e), 2) << bad;
        EXPECT_EQ(o.str(), "") << bad;
        EXPECT_FALSE(e.str().empty()) << bad;
    }
}

// Each attached deck in one line: serial number, model, and whether it can be opened, with the reason why not.
TEST(ConfigCommands, ListDecksSaysWhichDeckCanBeOpenedAndWhyNot) {
    LogCapture logs;
    {
        ScopedSimulatedDecks sim;
        std::ostringstream none;
        keyvane::list_decks(none);
        EXPECT_EQ(none.str(), "No Stream Deck is attached.\n");
        sim.add_deck(0x0080, "AL12K1A01234");
        auto& busy = sim.add_deck(0x006C, "CL15K2B05678");
        busy.set_open_failure(keyvane::streamdeck::HidError::Kind::Busy);
        std::ostringstream out;
        keyvane::list_decks(out);
        const std::string text = out.str();
        std::istringstream lines(text);
        std::string first, second, rest;
        std::getline(lines, first);
        std::getline(lines, second);
        EXPECT_FALSE(std::getline(lines, rest)) << text;
        EXPECT_NE(first.find("AL12K1A01234"), std::string::npos) << text;
        EXPECT_NE(first.find("(3 x 5 keys)  can be opened"), std::string::npos) << text;
        EXPECT_NE(second.find("CL15K2B05678"), std::string::npos) << text;
        EXPECT_NE(second.find("(4 x 8 keys)  cannot be opened: "), std::string::npos) << text;
        EXPECT_NE(second.find("in use by another program"), std::string::npos) << text;
    }
}

// The runner in-process with a simulated deck: the deck's keys are drawn from the switch's layout, and a reload
// with a changed brightness reaches the deck.
TEST(HeadlessRunner, DrawsTheDecksKeysAndAppliesAReloadedBrightness) {
    keyvane::test::ensure_gui_application();
    LogCapture logs;
    ScopedSimulatedDecks sim;
    auto& deck = sim.add_deck(0x0080, "AL12K1A01234");
    TelquaTestServer server;
    TempDir dir;
    const fs::path cfg = configured_dir(dir / "cfg", server.port());
    ConfigManager cm(cfg);
    cm.load();
    keyvane::HeadlessRunner runner(cm);
    runner.start();
    ASSERT_TRUE(server.wait_for_messages(1, 30s));
    server.send_message(keyvane::test::switch_fixture::server_info());
    server.send_message(keyvane::test::switch_fixture::configuration());
    server.send_message(keyvane::test::switch_fixture::state(1, 1));
    // The top row holds five antennas: each key shows a picture.
    ASSERT_TRUE(wait_until(
        [&] {
            for (int key = 0; key < 5; ++key)
                if (deck.key_image(key).isNull())
                    return false;
            return true;
        },
        30s));
    EXPECT_TRUE(logs.contains("Stream Deck: "));
    EXPECT_TRUE(wait_until([&] { return logs.has("INFO", "TX: Dipole, RX: Dipole, band: 1800 - 30000 kHz"); }, 30s));

    {
        ConfigManager edit(cfg);
        edit.load();
        edit.set("deck", "brightness", 25);
        ASSERT_TRUE(edit.save());
    }
    EXPECT_TRUE(runner.reload());
    EXPECT_TRUE(logs.has("INFO", "Applying deck.brightness = 25"));
    EXPECT_TRUE(wait_until([&] { return deck.brightness() == 25; }, 30s)) << deck.brightness();
    EXPECT_EQ(cm.get_int("deck", "brightness"), 25);

    // An unchanged file applies nothing; a missing one keeps what runs.
    EXPECT_TRUE(runner.reload());
    EXPECT_TRUE(logs.has("INFO", "Settings unchanged"));
    fs::remove(cfg / "config.json");
    EXPECT_FALSE(runner.reload());
    EXPECT_EQ(cm.get_string("zorva", "host"), "127.0.0.1");
    runner.stop();
    EXPECT_TRUE(wait_until([&] { return deck.reset_count() >= 2; }, 30s)) << "the deck is reset on the way out";
}

// A first start takes the defaults: the advice names the commands that set the switch address, in the directory in
// use; once an address is set there is none.
TEST(HeadlessRunner, AdvisesWhatToSetWhileTheServerAddressIsTheDefault) {
    LogCapture logs;
    TempDir dir;
    ConfigManager cm(dir / "cfg");
    cm.reset_to_defaults();
    const auto hints = keyvane::headless_setup_hints(cm);
    ASSERT_FALSE(hints.empty());
    const std::string all = ::testing::PrintToString(hints);
    EXPECT_NE(all.find("Set the switch address with: keyvane --config-dir " + (dir / "cfg").string() +
                       " --set zorva.host=ADDRESS"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("--list-decks"), std::string::npos) << all;
    cm.set("zorva", "host", "127.0.0.1");
    EXPECT_TRUE(keyvane::headless_setup_hints(cm).empty());
}

// What the window would show, at the level it deserves; a repeat goes to DEBUG.
TEST(LogView, WritesWhatTheWindowWouldShowAtItsLevel) {
    LogCapture logs;
    TempDir dir;
    ConfigManager cm(dir / "cfg");
    cm.load();
    keyvane::LogView view(cm);
    view.show_server_status(true, "Connected to 127.0.0.1:12059");
    view.show_server_status(false, "Connection failed: 127.0.0.1:12059");
    view.show_server_status(false, "Connection failed: 127.0.0.1:12059");
    view.show_connection_notice("Not connected to the ZORVA server: no answer. Retrying every 5 s");
    view.show_message("Failed to connect to selected deck", 5000);
    view.show_message("Error reading the theme", 5000);
    view.show_message("Theme 'dark' loaded", 3000);
    EXPECT_TRUE(logs.has("INFO", "Server: Connected to 127.0.0.1:12059"));
    EXPECT_TRUE(logs.has("WARNING", "Server: Connection failed: 127.0.0.1:12059"));
    EXPECT_TRUE(logs.has("DEBUG", "Server: Connection failed: 127.0.0.1:12059"));
    EXPECT_TRUE(logs.has("WARNING", "Notice: Not connected to the ZORVA server: no answer. Retrying every 5 s"));
    EXPECT_TRUE(logs.has("WARNING", "Failed to connect to selected deck"));
    EXPECT_TRUE(logs.has("ERROR", "Error reading the theme"));
    EXPECT_TRUE(logs.has("INFO", "Theme 'dark' loaded"));

    EXPECT_EQ(view.grid_size(), (keyvane::GridSize{3, 5}));
    view.configure_grid(keyvane::GridSize{4, 8});
    EXPECT_EQ(view.grid_size(), (keyvane::GridSize{4, 8}));
    cm.set("deck", "virtual_deck_model", "mini");
    view.configure_grid(std::nullopt);
    EXPECT_EQ(view.grid_size(), (keyvane::GridSize{2, 3}));
}

} // namespace
