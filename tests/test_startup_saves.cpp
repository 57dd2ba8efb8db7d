// The start-up and the configuration file: nothing is written before the window has been drawn, and a run that
// changes nothing writes nothing, not even at the end.
#include "core/config_manager.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using keyvane::ConfigManager;
using keyvane::test::ProgramRunner;
using keyvane::test::read_file;
using keyvane::test::TempDir;
using keyvane::test::write_file;
namespace fs = std::filesystem;

TEST(StartupSaves, NothingIsWrittenBeforeTheFirstPaintNorWhenNothingChanged) {
    TempDir sandbox;
    const fs::path dir = sandbox / "config";
    fs::create_directories(dir);
    fs::create_directories(sandbox / "home");
    auto config = ConfigManager::DEFAULT_CONFIG;
    config["app"]["first_launch"] = false;
    config["zorva"]["host"] = "127.0.0.1";
    config["zorva"]["port"] = 1; // refused: the program keeps retrying and stays up
    write_file(dir / "config.json", config.dump(2));

    // The first run adds the window's place and size when it ends; that is a change, written then.
    {
        ProgramRunner program({"--config-dir", dir.string()}, sandbox / "home", sandbox / "first.log");
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.wait_for("main - INFO - Main window drawn")) << program.log();
        ASSERT_TRUE(program.wait_for("=== Entering event loop ===")) << program.log();
        EXPECT_EQ(read_file(dir / "config.json"), config.dump(2));
        EXPECT_FALSE(program.logged("Configuration saved successfully")) << program.log();
        const std::string log = program.log();
        EXPECT_LT(log.find("Main window drawn"), log.find("Creating Application Controller..."))
            << "the window is on the screen before the controller starts";
        EXPECT_EQ(program.stop(), 0) << program.log();
        EXPECT_TRUE(program.logged("Configuration saved successfully")) << program.log();
    }
    const std::string written = read_file(dir / "config.json");
    ASSERT_NE(written, config.dump(2));

    // The second run changes nothing: the file is left as it is.
    ProgramRunner program({"--config-dir", dir.string()}, sandbox / "home", sandbox / "second.log");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for("=== Entering event loop ===")) << program.log();
    EXPECT_EQ(program.stop(), 0) << program.log();
    EXPECT_FALSE(program.logged("Configuration saved successfully")) << program.log();
    EXPECT_EQ(read_file(dir / "config.json"), written);
}
