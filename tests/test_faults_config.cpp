// config.json saved over and over by a child process that is killed at a random moment, two hundred times. After
// every kill the file parses, holds a whole configuration that passes the store's checks, and is exactly what one
// of the saves wrote (its values belong together), so the next start loads the settings of the last whole save.
#include "core/config_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using keyvane::ConfigManager;
using keyvane::test::LogCapture;
using keyvane::test::TempDir;
using json = ConfigManager::json;

namespace {

// One save of the child: the values of save `n` of round `round`; the host's length changes with every save, so a
// file cut short or mixed from two saves cannot pass for whole.
void set_values(ConfigManager& config, int round, long n) {
    config.set("zorva", "host", std::string(static_cast<std::size_t>(1 + n % 300), 'h'));
    config.set("deck", "brightness", static_cast<int>(n % 101));
    config.set("fault", "round", round);
    config.set("fault", "save", n);
}

// The child: saves until it is killed; tells the parent through `ready` once the first save is on disk.
[[noreturn]] void save_forever(const std::filesystem::path& dir, int round, int ready) {
    ConfigManager config(dir);
    config.load();
    for (long n = 0;; ++n) {
        set_values(config, round, n);
        config.save();
        if (n == 0) {
            const char byte = 1;
            if (::write(ready, &byte, 1) != 1)
                ::_exit(3);
        }
    }
}

} // namespace

TEST(ConfigFaults, ASaveKilledAtAnyMomentLeavesTheLastWholeConfiguration) {
    TempDir dir;
    {
        ConfigManager first(dir.path());
        first.load(); // writes the defaults
    }
    std::mt19937 random(200);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The test process runs no other thread, so the child may go on with anything after fork.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            save_forever(dir.path(), round, ready[1]);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool saved_once = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        // A random moment: a save takes about a millisecond, so kills land before, in and after the writes.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(saved_once) << "the child ended before its first save, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        const json file = json::parse(keyvane::test::read_file(dir / "config.json"), nullptr, false);
        ASSERT_TRUE(file.is_object()) << "config.json does not parse";
        for (const auto& [section, keys] : ConfigManager::DEFAULT_CONFIG.items()) {
            ASSERT_TRUE(file.contains(section) && file[section].is_object()) << section;
            for (const auto& [key, value] : keys.items())
                ASSERT_TRUE(file[section].contains(key)) << section << "." << key;
        }
        ASSERT_EQ(file["fault"]["round"], round);
        const long n = file["fault"]["save"].get<long>();
        ConfigManager expected(dir / "unused");
        set_values(expected, round, n);
        EXPECT_EQ(file["zorva"]["host"], expected.get("zorva", "host"));
        EXPECT_EQ(file["deck"]["brightness"], expected.get("deck", "brightness"));

        // The next start loads it without complaint, and the store's checks accept it.
        LogCapture logs;
        ConfigManager next(dir.path());
        EXPECT_EQ(next.load(), file);
        EXPECT_TRUE(logs.has("INFO", "Configuration loaded successfully"));
        EXPECT_TRUE(next.save());
    }
}
