#include "core/config_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using keyvane::ConfigManager;
using keyvane::test::LogCapture;
using keyvane::test::read_file;
using keyvane::test::TempDir;
using keyvane::test::write_file;
using json = ConfigManager::json;

TEST(ConfigManager, FirstLoadWritesDefaultTable) {
    TempDir dir;
    ConfigManager cm(dir / "cfg");
    cm.load();
    EXPECT_EQ(read_file(dir / "cfg" / "config.json"), read_file(KEYVANE_TEST_DATA_DIR "/default_config.json"));
    EXPECT_TRUE(cm.is_first_launch());
}
