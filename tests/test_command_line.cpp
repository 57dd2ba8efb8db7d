// Runs the built keyvane executable as a child process with a home directory of its own. A program that goes on
// running (the first-launch welcome, the main window) is asked to stop with SIGTERM once a chosen log line is out.
#include "core/config_manager.h"
#include "support/telqua_test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Each test passes arguments to run(), which builds an environment, forks and executes the
// program, polls until it ends and hands back exit status and captured output. The test then
// compares that result, and often the files left in the home or working directory, with exact
// expected text. GoogleTest builds a new fixture for each test, so tests share no files. Several
// runs inside one test do share the same home and working directory, which is how effects that
// last from one start to the next are checked.
extern char** environ;

using keyvane::ConfigManager;
using keyvane::test::read_file;
using keyvane::test::TempDir;
using json = ConfigManager::json;
namespace fs = std::filesystem;

namespace {

// The status stays -1 when the fork fails, a signal kills the program or the wait times out, so a
// test expecting 0 fails in all three cases.
struct Outcome {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// A sandbox: `home` is the child's HOME, `work` its working directory; outputs are kept elsewhere.
class CommandLine : public ::testing::Test {
protected:
    CommandLine() {
        fs::create_directories(real_home);
        // Because of the link, a path written through `home` differs from its resolved form under
        // `real_home`, so tests can tell whether the program resolved it.
        fs::create_symlink(real_home, home); // the home path itself goes through a symbolic link
        fs::create_directories(work);
    }

    // `stop_at`: once standard error holds this text, the program is sent SIGTERM (programs that end by
    // themselves never print it).
    Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                const std::string& stop_at = "First launch detected\n") {
        // emplace leaves an existing key alone, so a HOME or QT_QPA_PLATFORM passed in by the
        // caller wins over these defaults.
        env.emplace("HOME", home.string());
        // Qt's offscreen platform lets the windows be created on a machine without a display.
        env.emplace("QT_QPA_PLATFORM", "offscreen");
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            // An inherited variable is dropped when `env` has the same name: "HOME=/root" gives
            // the key "HOME", which is always in `env` by now. Otherwise the child would get two
            // entries for one name, and which one counts would be unclear.
            if (!env.count(entry.substr(0, entry.find('='))))
                env_strings.push_back(entry);
        }
        for (const auto& [k, v] : env)
            env_strings.push_back(k + "=" + v);
        const std::string binary = KEYVANE_BINARY_DIR "/keyvane";
        // execve takes non-const pointers but does not change the strings, hence the casts. The
        // pointers refer to `binary` and `args`, which both outlive the call.
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Pointers are taken only once `env_strings` is complete, because a later push_back could
        // move the strings and leave these pointers dangling.
        std::vector<char*> envp;
        for (auto& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Every run gets its own pair of files (out0 and err0, then out1 and err1). With a shared
        // name, the polling below could find the stop text of the previous run before the new
        // child truncates the file, and signal too early.
        const auto out_path = (outputs / ("out" + std::to_string(runs))).string();
        const auto err_path = (outputs / ("err" + std::to_string(runs))).string();
        ++runs;

        // Arguments, environment and paths are all built before the fork, so the child has only
        // plain system calls to make before execve.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Output goes to files instead of pipes, so the child cannot block on a full pipe and
            // the parent can reread standard error while the program runs.
            int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // If setup or execve fails, the child leaves with 127, the shell's status for a
            // command that cannot be run. _exit is used so that this copy of the test process runs
            // no exit handlers and flushes no inherited buffers.
            if (out < 0 || err < 0 || ::chdir(work.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        Outcome result;
        if (pid < 0)
            return result;
        int wstatus = 0;
        bool signalled = false;
        const bool ended = keyvane::test::wait_until(
            [&] {
                // WNOHANG makes waitpid return 0 while the child runs and its pid once it has
                // ended. This comes before the kill below, so a signal goes only to a child not
                // yet reaped, whose pid cannot have been reused.
                if (::waitpid(pid, &wstatus, WNOHANG) == pid)
                    return true;
                // The stop text stays in the file, so without the flag each later poll would send
                // SIGTERM again during shutdown.
                if (!signalled && read_file(err_path).find(stop_at) != std::string::npos) {
                    ::kill(pid, SIGTERM);
                    signalled = true;
                }
                return false;
            },
            std::chrono::seconds(60));
        // SIGKILL cannot be caught or ignored, so the blocking waitpid returns and leaves no
        // zombie. The output is still read afterwards to help explain the failure.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "keyvane did not end";
        } else if (WIFEXITED(wstatus)) {
            // Only a normal exit sets the status. A program that died of SIGTERM's default action
            // would leave -1, so a 0 after a stop shows that it handled the signal and shut down
            // by itself.
            result.status = WEXITSTATUS(wstatus);
        }
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
    }

    // Hidden entries count too, so a leftover .keyvane directory makes this false.
    bool home_is_empty() const { return fs::is_empty(real_home); }

    // Members are initialised in declaration order, so `sandbox` has to stay above the three paths
    // built from it.
    TempDir sandbox;
    // canonical resolves links in the temporary directory's own path, so the result can be
    // compared with the resolved paths the program logs.
    const fs::path real_home = fs::canonical(sandbox.path()) / "real_home";
    const fs::path home = sandbox / "home";
    const fs::path work = sandbox / "work";
    // A separate directory is needed because some tests require the home and working directories
    // to be empty after a run.
    TempDir outputs;
    int runs = 0;
};

// Compared byte for byte with the output, final newline included. Its first line is repeated in
// the usage error test, so a new option means changing both.
const char* const HELP_TEXT =
    R"(usage: keyvane [-h] [--config-dir PATH] [--deck-serial SERIAL] [--headless] [--set KEY=VALUE] [--get KEY] [--show-config] [--list-decks] [--version]

Keyvane - Control antenna switching via Stream Deck

options:
  -h, --help            show this help message and exit
  --config-dir PATH     Custom configuration directory (default: ~/.keyvane)
  --deck-serial SERIAL  Stream Deck serial number to use (saved to config)
  --headless            Run without a window, tray or dialogs (no display needed); messages go to
                        the log; SIGHUP applies a changed config.json, SIGTERM ends it
  --set KEY=VALUE       Change a setting (section.key, repeatable), checked as the settings are,
                        save it and exit
  --get KEY             Print the value of a setting (section.key) and exit
  --show-config         Print the whole configuration and exit
  --list-decks          List the attached Stream Decks (serial number, model, whether they can be
                        opened) and exit
  --version             show program's version number and exit

Examples:
  # Default configuration directory (~/.keyvane)
  keyvane

  # Use custom configuration directory
  keyvane --config-dir ~/.stream-deck-1

  # Specify Stream Deck by serial number
  keyvane --deck-serial AL12K1A01234

  # Multiple instances for different Stream Decks
  keyvane --config-dir ~/.stream-deck-mini --deck-serial AL12K1A01234
  keyvane --config-dir ~/.stream-deck-xl --deck-serial CL15K2B05678

  # Without a screen: set the switch address, then run without a window
  keyvane --set zorva.host=10.0.0.5 --set zorva.station=2
  keyvane --headless
)";

} // namespace

TEST_F(CommandLine, VersionAndHelpPrintAndCreateNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The second and fourth cases name a configuration directory as well, to show that it is not
    // created when the program only prints and exits.
    for (const auto& c : std::vector<Case>{{{"--version"}, "Keyvane v1.0.1\n"},
                                           {{"--config-dir", (work / "cfg").string(), "--version"}, "Keyvane v1.0.1\n"},
                                           {{"--help"}, HELP_TEXT},
                                           {{"-h", "--config-dir", "~/cfg"}, HELP_TEXT}}) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(home_is_empty());
        EXPECT_TRUE(fs::is_empty(work));
    }
}

TEST_F(CommandLine, UsageErrorsExitWithStatusTwoOnStandardError) {
    // The cases cover unknown options, missing values, a stray argument, long options with a
    // single dash and a combination that is refused. In {"--config-dir", "--version"} the second
    // word is not taken as the directory name, so the value counts as missing.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                  {"--config-dir"},
                                                                  {"--deck-serial"},
                                                                  {"-x"},
                                                                  {"stray"},
                                                                  {"--config-dir", "--version"},
                                                                  {"--deck-serial", "--config-dir", "x"},
                                                                  {"-version"},
                                                                  {"-help"},
                                                                  {"-config-dir", "x"},
                                                                  {"--set"},
                                                                  {"--get", "--show-config"},
                                                                  {"--headless", "--set", "zorva.port=1"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the very start, so this checks that the usage
        // line comes first, with nothing logged before it.
        EXPECT_EQ(
            r.err.rfind("usage: keyvane [-h] [--config-dir PATH] [--deck-serial SERIAL] [--headless] [--set KEY=VALUE] "
                        "[--get KEY] [--show-config] [--list-decks] [--version]\n",
                        0),
            0u)
            << r.err;
        EXPECT_NE(r.err.find("keyvane: error: "), std::string::npos) << r.err;
        EXPECT_TRUE(home_is_empty());
    }
}

TEST_F(CommandLine, DefaultStartCreatesConfigAndLogThenShowsTheFirstLaunch) {
    const Outcome r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto dir = real_home / ".keyvane";
    EXPECT_NE(r.err.find("main - INFO - === Keyvane Starting ===\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("main - INFO - Using default config directory: ~/.keyvane\n"), std::string::npos);
    EXPECT_NE(r.err.find("INFO - Application icon set: " +
                         (fs::path(KEYVANE_SOURCE_DIR) / "resources/icons/linux/app_icon_256.png").string() + "\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("main - INFO - First launch detected\n"), std::string::npos);
    // Ended during the welcome: nothing saved, so the next start shows it again.
    EXPECT_NE(r.err.find("main - INFO - Application startup cancelled by user\n"), std::string::npos) << r.err;
    // The file written on first start must match the stored defaults byte for byte, so a changed
    // default or layout needs the data file updated too.
    EXPECT_EQ(read_file(dir / "config.json"), read_file(KEYVANE_TEST_DATA_DIR "/default_config.json"));
    const std::string log = read_file(dir / "keyvane.log");
    EXPECT_NE(log.find("INFO - Logging configured: level=INFO, console=true, file=true\n"), std::string::npos) << log;
    EXPECT_NE(log.find("main - INFO - First launch detected\n"), std::string::npos);
}

TEST_F(CommandLine, MissingIconIsWarnedWithItsFullPath) {
    TempDir empty_resources;
    // The resource directory is pointed at an empty one. The status of 0 shows that a missing icon
    // costs a warning and does not stop the start.
    const Outcome r = run({}, {{"KEYVANE_RESOURCE_DIR", empty_resources.path().string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("main - WARNING - Application icon not found: " +
                         (empty_resources / "resources/icons/linux/app_icon_256.png").string() + "\n"),
              std::string::npos)
        << r.err;
}

TEST_F(CommandLine, ConfigDirIsExpandedMadeAbsoluteAndResolved) {
    fs::create_directories(work / "existing");
    fs::create_directory_symlink(work / "existing", work / "linked");
    struct Case {
        std::string arg;
        fs::path dir;
    };
    // Relative arguments start from the child's working directory, `work`: "../work/./z" goes up,
    // back in and ends at work/z. "linked/sub" ends at work/existing/sub although sub does not
    // exist yet, so links are followed in the part of the path that does.
    for (const auto& c : std::vector<Case>{{"~/x", real_home / "x"},
                                           {"~/y/", real_home / "y"},
                                           {"rel/cfg", work / "rel" / "cfg"},
                                           {"../work/./z", work / "z"},
                                           {"linked/sub", work / "existing" / "sub"},
                                           {(home / "abs").string(), real_home / "abs"}}) {
        SCOPED_TRACE(c.arg);
        const Outcome r = run({"--config-dir", c.arg});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("main - INFO - Using custom config directory: " + c.dir.string() + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("INFO - Configuration loaded from: " + (c.dir / "config.json").string() + "\n"),
                  std::string::npos);
        EXPECT_TRUE(fs::is_regular_file(c.dir / "config.json"));
        EXPECT_TRUE(fs::is_regular_file(c.dir / "keyvane.log"));
    }
    EXPECT_FALSE(fs::exists(work / "~")) << "the tilde is never taken literally";
    // A custom directory replaces the default one, which must not be created alongside it.
    EXPECT_FALSE(fs::exists(real_home / ".keyvane"));
}

TEST_F(CommandLine, DeckSerialIsSavedAtOnceAndStaysSelected) {
    const auto dir = work / "deck-cfg";
    const Outcome first = run({"--config-dir", dir.string(), "--deck-serial", "AL12K1A01234"});
    EXPECT_EQ(first.status, 0) << first.err;
    const auto applied = first.err.find("main - INFO - Applying --deck-serial argument: AL12K1A01234\n");
    const auto saved = first.err.find("main - INFO - Deck serial saved to configuration\n");
    const auto logging_configured = first.err.find("Logging configured:");
    ASSERT_NE(applied, std::string::npos) << first.err;
    ASSERT_NE(saved, std::string::npos);
    EXPECT_LT(applied, saved);
    EXPECT_LT(saved, logging_configured) << "the serial is saved before logging is set up";
    const std::string text = read_file(dir / "config.json");
    EXPECT_EQ(json::parse(text)["deck"]["selected_serial"], "AL12K1A01234");
    // The run was stopped during the welcome, so saving the serial must not mark the first launch
    // as done.
    EXPECT_EQ(json::parse(text)["app"]["first_launch"], true);

    const Outcome second = run({"--config-dir", dir.string()});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err.find("deck-serial"), std::string::npos);
    // The whole text is compared, so even a rewrite with the same values in another layout would
    // fail.
    EXPECT_EQ(read_file(dir / "config.json"), text) << "a later start keeps the serial and writes nothing";
}

TEST_F(CommandLine, ConfiguredStartRunsUntilAskedToStopAndStopsInOrder) {
    keyvane::test::TelquaTestServer server;
    const auto dir = work / "running";
    {
        // The settings are saved before the program starts. With first_launch false it goes past
        // the welcome to the main window, and the host and port lead it to the local test server.
        ConfigManager cm(dir);
        cm.load();
        cm.set("app", "first_launch", false);
        cm.set("zorva", "host", "127.0.0.1");
        cm.set("zorva", "port", server.port());
        cm.save();
    }
    // This start does not print the default stop text, so the event loop line is used instead.
    // Stopping there means start-up is complete and the shutdown lines can be checked too.
    const Outcome r = run({"--config-dir", dir.string()}, {}, "=== Entering event loop ===\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.wait_for_messages(1));
    EXPECT_EQ(server.messages().at(0)["Message"], "Hello");
    std::size_t at = 0;
    for (const char* line :
         {"main - INFO - Creating Main Window...\n", "main - INFO - Main Window displayed\n",
          "main - INFO - Creating Application Controller...\n", "main - INFO - Starting application components...\n",
          "application_controller - INFO - === Application Started ===\n", "main - INFO - Application ready\n",
          "main - INFO - === Entering event loop ===\n", "main - INFO - === Application Exiting ===\n",
          "main - INFO - Stopping application components...\n",
          "application_controller - INFO - === Application Stopped ===\n", "main - INFO - Exit code: 0\n"}) {
        // Each search begins where the previous line was found, so the lines must appear in this
        // order while other log lines may stand between them. A line that is present but too early
        // counts as missing.
        const auto found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << r.err;
        at = found;
    }
    EXPECT_EQ(ConfigManager(dir).load()["app"]["first_launch"], false);
    EXPECT_TRUE(ConfigManager(dir).load().contains("window")) << "the window saved its geometry on closing";
}

TEST_F(CommandLine, ASecondCopyWithTheSameConfigDirSaysSoAndExits) {
    const auto dir = work / "shared";
    fs::create_directories(dir);
    // The directory is held as a running copy holds it: the lock file locked, naming its process.
    const int fd = ::open((dir / "keyvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the call fail at once instead of hanging the test if the lock is already held.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid());
    // The number written is this test's own process id, which the refusal message below must
    // quote.
    ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

    const Outcome second = run({"--config-dir", dir.string()});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("Keyvane is already running with the configuration directory " + dir.string() +
                              " (process " + pid + ")"),
              std::string::npos)
        << second.err;
    EXPECT_FALSE(fs::exists(dir / "config.json")) << "the second copy writes nothing";

    // Another directory runs beside it.
    const Outcome other = run({"--config-dir", (work / "other").string()});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.err.find("First launch detected"), std::string::npos);

    // A lock file left behind by a copy that has ended (nobody holds the lock) does not stop a start.
    ::close(fd);
    // Closing the descriptor released the lock, but the file still holds the old process id. The
    // start succeeds, so the lock decides and not the file or its content.
    const Outcome after = run({"--config-dir", dir.string()});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.err.find("First launch detected"), std::string::npos);
}
