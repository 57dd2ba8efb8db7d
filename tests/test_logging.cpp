/*
 * Checks logging from the configured section to the written line: the fixture tests store a
 * "logging" section, let setup_logging build the outputs from it, log through named loggers, and
 * compare what reached standard error or keyvane.log. The rotating sink, the escaping of outside
 * text, the repeat limiter and the journal prefixes are tested directly, without a configuration.
 * Outputs, threshold, environment variables and standard error belong to the whole process, so
 * tests that change them put them back. Several tests drop the outputs or the logger before they
 * read the file, so that it is complete and closed when measured.
 */
#include "core/config_manager.h"
#include "core/logging_setup.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log_limiter.h"
#include "utils/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using keyvane::ConfigManager;
using keyvane::setup_logging;
using keyvane::test::LogCapture;
using keyvane::test::read_file;
using keyvane::test::TempDir;
using keyvane::test::write_file;
using json = ConfigManager::json;
namespace fs = std::filesystem;
namespace logging = keyvane::logging;

namespace {

// Newlines are stripped, and a final newline adds no empty entry: "a\nb\n" gives two lines. Code
// that adds up file sizes from these lines has to count one byte more for each.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// A set, because directory iteration has no fixed order; comparing it for equality also shows that
// no unexpected file is there.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A configuration directory whose "logging" section each test sets; the program's outputs are dropped afterwards
// so the log file is closed before the directory goes.
class Logging : public ::testing::Test {
protected:
    // The threshold outlives the fixture, so a test that ends at ERROR would otherwise hide the
    // info lines of the tests after it.
    void TearDown() override {
        logging::set_program_outputs({});
        logging::set_threshold(spdlog::level::info);
    }
    // May be called more than once in a test: each call replaces the section and sets logging up
    // again from it.
    void configure(const json& section) {
        cm.set_section("logging", section);
        setup_logging(cm);
    }
    std::string log_text() const { return read_file(dir / "keyvane.log"); }

    // Must stay declared before cm: members are initialised in this order, so the path exists when
    // cm takes it, and the directory is removed only after cm is gone.
    TempDir dir;
    ConfigManager cm{dir.path()};
};

} // namespace

TEST_F(Logging, LineFormatAndLevelNames) {
    // A zone far from UTC shows whether the time stamp is local time.
    const char* old_tz = std::getenv("TZ");
    // A copy, because setenv may invalidate the pointer from getenv. After this, old_tz serves
    // only to tell whether the variable was set at all.
    const std::string saved_tz = old_tz ? old_tz : "";
    ::setenv("TZ", "KVT-05:30", 1);
    ::tzset();
    configure({{"level", "DEBUG"}, {"console", false}, {"file", true}, {"max_log_size_mb", 5}});
    // Taken on both sides of the five log calls, so the second stamped on each line must lie
    // between the two, ends included.
    const std::time_t before = std::time(nullptr);
    auto log = logging::get("format_probe");
    log->debug("d");
    log->info("i {}", "x");
    log->warn("w");
    log->error("e");
    log->critical("c ✓");
    const std::time_t after = std::time(nullptr);
    old_tz ? ::setenv("TZ", saved_tz.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();

    // The log also holds the set-up's own lines from "main", so only those of this logger are
    // counted.
    std::vector<std::string> probe;
    for (const auto& l : lines_of(log_text()))
        if (l.find(" - format_probe - ") != std::string::npos)
            probe.push_back(l);
    ASSERT_EQ(probe.size(), 5u) << log_text();
    // regex_match needs the whole line to fit, so nothing may stand before the stamp or after the
    // message. Group 1 is the stamp to the second; the milliseconds must be three digits but are
    // not captured, as their value can't be predicted.
    const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d{3} - format_probe - ([A-Z]+) - (.*))");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DEBUG", "d"}, {"INFO", "i x"}, {"WARNING", "w"}, {"ERROR", "e"}, {"CRITICAL", "c ✓"}};
    for (std::size_t i = 0; i < probe.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(probe[i], m, line)) << probe[i];
        EXPECT_EQ(m[2], expected[i].first);
        EXPECT_EQ(m[3], expected[i].second);
        // The stamp must be one of the local (UTC+05:30) seconds during which the line was written.
        bool matches = false;
        for (std::time_t t = before; t <= after && !matches; ++t) {
            std::tm tm{};
            // The zone set above has the POSIX sign, where a minus means east of Greenwich, so
            // local time is UTC plus 19800 seconds. Adding that and formatting as UTC gives the
            // expected stamp without the TZ variable, which is already restored here.
            const std::time_t shifted = t + 5 * 3600 + 30 * 60;
            ::gmtime_r(&shifted, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            matches = m[1] == buf;
        }
        EXPECT_TRUE(matches) << probe[i];
    }
}

// A lower-case "info" and the number 42 must both act as INFO, so an unusable level doesn't stop
// logging. ERROR must hide debug and info lines, while the error line is expected in every case.
TEST_F(Logging, ThresholdAppliesToEveryComponentInBothOutputs) {
    struct Case {
        json level;
        bool debug_shown;
        bool info_shown;
    };
    for (const auto& c : std::vector<Case>{{"DEBUG", true, true},
                                           {"INFO", false, true},
                                           {"info", false, true},
                                           {42, false, true},
                                           {"ERROR", false, false}}) {
        // Each case starts with no log file, so lines of the case before can't satisfy its checks.
        fs::remove(dir / "keyvane.log");
        // Capturing starts before configure, because the "Logging configured" line is written
        // during set-up and is checked below.
        testing::internal::CaptureStderr();
        configure({{"level", c.level}, {"console", true}, {"file", true}, {"max_log_size_mb", 5}});
        logging::get("component_a")->debug("probe debug a");
        logging::get("component_b")->debug("probe debug b");
        logging::get("component_b")->info("probe info b");
        logging::get("component_b")->error("probe error b");
        const std::string console = testing::internal::GetCapturedStderr();
        logging::set_program_outputs({});
        const std::string file = log_text();
        for (const auto& [name, text] : {std::pair{"console", console}, std::pair{"file", file}}) {
            SCOPED_TRACE(std::string(name) + " at level " + c.level.dump());
            EXPECT_EQ(text.find("component_a - DEBUG - probe debug a") != std::string::npos, c.debug_shown) << text;
            EXPECT_EQ(text.find("component_b - DEBUG - probe debug b") != std::string::npos, c.debug_shown);
            EXPECT_EQ(text.find("component_b - INFO - probe info b") != std::string::npos, c.info_shown);
            EXPECT_NE(text.find("component_b - ERROR - probe error b"), std::string::npos);
        }
        // That line is itself at INFO, so at ERROR it isn't written. It shows the level as
        // configured, not the one that took effect.
        if (c.info_shown) {
            EXPECT_NE(console.find(" - main - INFO - Logging configured: level=" + ConfigManager::value_text(c.level) +
                                   ", console=true, file=true\n"),
                      std::string::npos)
                << console;
        }
    }
}

// The second set-up must also undo the first: if the earlier console output were still attached,
// the error line would show up in the capture.
TEST_F(Logging, ConsoleAndFileCanEachBeOff) {
    testing::internal::CaptureStderr();
    configure({{"level", "INFO"}, {"console", true}, {"file", false}, {"max_log_size_mb", 5}});
    logging::get("component_a")->info("probe");
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(dir / "keyvane.log"));
    EXPECT_NE(console.find("INFO - Logging configured: level=INFO, console=true, file=false"), std::string::npos);
    EXPECT_EQ(console.find("File logging enabled"), std::string::npos);

    testing::internal::CaptureStderr();
    configure({{"level", "DEBUG"}, {"console", false}, {"file", false}, {"max_log_size_mb", 5}});
    logging::get("component_a")->error("probe");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "with both outputs off nothing is logged";
    EXPECT_FALSE(fs::exists(dir / "keyvane.log"));
}

TEST_F(Logging, RotatesAtOneMebibyteKeepingThreeBackups) {
    configure({{"level", "INFO"}, {"console", false}, {"file", true}, {"max_log_size_mb", 1}});
    EXPECT_NE(log_text().find(" - main - INFO - ✓ File logging enabled: " + (dir / "keyvane.log").string() +
                              " (max 1 MB, 3 backups)"),
              std::string::npos);
    auto log = logging::get("rotation_probe");
    const std::string filler(1000, 'r');
    // With the 50 characters before the message, a record with a four-digit number takes 1060
    // bytes, so about 989 of them fit below 1048576.
    const int records = 4800; // about 4.7 MiB: more than four files' worth, so the oldest backups are deleted
    for (int i = 0; i < records; ++i)
        log->info("seq={} {}", i, filler);
    logging::set_program_outputs({});

    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"keyvane.log", "keyvane.log.1", "keyvane.log.2", "keyvane.log.3"}));
    // Oldest to newest; every file stays below the limit, and each rotation happened only when the next record
    // would have made the file reach it.
    const std::vector<fs::path> order = {dir / "keyvane.log.3", dir / "keyvane.log.2", dir / "keyvane.log.1",
                                         dir / "keyvane.log"};
    const std::regex seq(R"(seq=(\d+) )");
    // -1 means there is no earlier file to compare with. The oldest kept file doesn't begin at
    // record 0, since the records before it were deleted, so only the joins between kept files are
    // checked.
    int previous_last = -1;
    std::size_t previous_size = 0;
    for (const auto& file : order) {
        const std::string text = read_file(file);
        const auto lines = lines_of(text);
        ASSERT_FALSE(lines.empty()) << file;
        EXPECT_LT(text.size(), 1048576u) << file;
        std::smatch first, last;
        // The set-up lines went with the deleted first file, so even the oldest kept file must
        // begin with a numbered record.
        ASSERT_TRUE(std::regex_search(lines.front(), first, seq)) << file;
        ASSERT_TRUE(std::regex_search(lines.back(), last, seq)) << file;
        if (previous_last >= 0) {
            EXPECT_EQ(std::stoi(first[1]), previous_last + 1) << "no record lost at the rotation into " << file;
            // The + 1 is the newline that lines_of removed: the old file plus the first line of
            // the next one must have reached the limit.
            EXPECT_GE(previous_size + lines.front().size() + 1, 1048576u) << "rotated too early before " << file;
        }
        previous_last = std::stoi(last[1]);
        previous_size = text.size();
    }
    // Together with the unbroken numbering, this shows that the newest record is in the current
    // file and not in a backup.
    EXPECT_EQ(previous_last, records - 1);
}

TEST(RotatingFileSink, RotatesBeforeTheRecordThatWouldReachTheLimit) {
    TempDir dir;
    const auto path = dir / "keyvane.log";
    // Each line: 23-character stamp, " - b - INFO - ", a 62-character message, newline: 100 bytes.
    const std::string message(62, 'm');
    write_file(path, std::string(150, 'o') + "\n"); // 151 bytes already there are appended to
    {
        // The inner block destroys the logger, and the sink with it, before the sizes are read.
        // The logger sets no pattern, so the 100-byte lines depend on the format the sink brings
        // along.
        spdlog::logger log("b", logging::make_rotating_file_sink(path, 300));
        log.info("{}", message); // 251
        log.info("{}", message); // 351 would reach the limit: rotate first
        log.info("{}", message); // 200
        log.info("{}", message); // 300 would reach it exactly: rotate first
    }
    // Two rotations moved the first file from keyvane.log through .1 to .2, so the higher number
    // is the older file.
    EXPECT_EQ(fs::file_size(dir / "keyvane.log.2"), 251u);
    EXPECT_EQ(read_file(dir / "keyvane.log.2").substr(0, 151), std::string(150, 'o') + "\n");
    EXPECT_EQ(fs::file_size(dir / "keyvane.log.1"), 200u);
    EXPECT_EQ(fs::file_size(path), 100u);
    EXPECT_FALSE(fs::exists(dir / "keyvane.log.3"));
}

// A path that can't be opened, or a size that is text or negative, must cost only the file: one
// error line, and the console goes on. A huge or fractional number is still a usable size.
TEST_F(Logging, UnusableLogFileLeavesConsoleOnly) {
    struct Case {
        const char* name;
        json max_size;
        bool log_path_is_directory;
        bool file_expected;
    };
    for (const auto& c : std::vector<Case>{{"directory in the way", 5, true, false},
                                           {"size as text", "5", false, false},
                                           {"negative size", -1, false, false},
                                           {"huge size", 1e300, false, true},
                                           {"fractional size", 0.5, false, true}}) {
        SCOPED_TRACE(c.name);
        // The case before may have left either a directory or a file under this name; remove_all
        // takes both.
        fs::remove_all(dir / "keyvane.log");
        if (c.log_path_is_directory)
            fs::create_directory(dir / "keyvane.log");
        LogCapture logs;
        testing::internal::CaptureStderr();
        configure({{"level", "INFO"}, {"console", true}, {"file", true}, {"max_log_size_mb", c.max_size}});
        logging::get("component_a")->info("after set-up");
        const std::string console = testing::internal::GetCapturedStderr();
        logging::set_program_outputs({});

        // Exactly one error when the file can't be used, and none when it can.
        EXPECT_EQ(logs.count_containing("main - ERROR - Failed to create log file handler: "), c.file_expected ? 0 : 1)
            << ::testing::PrintToString(logs.lines());
        EXPECT_NE(console.find("component_a - INFO - after set-up"), std::string::npos) << "the console goes on";
        // file=true is expected even where the file failed, because the line repeats the setting
        // and not the outcome.
        EXPECT_NE(console.find("Logging configured: level=INFO, console=true, file=true"), std::string::npos);
        // False for a missing file as well as for the directory in the way, so one check covers
        // both kinds of failure.
        EXPECT_EQ(fs::is_regular_file(dir / "keyvane.log"), c.file_expected);
        if (c.file_expected) {
            EXPECT_NE(log_text().find("component_a - INFO - after set-up"), std::string::npos);
        }
    }
}

// Control characters become escapes, but backslashes and quotes stay as they are, so the result is
// for reading and can't be turned back. The limit counts bytes and never splits a character: three
// two-byte letters cut at 3 leave one letter, 2 bytes, and then the dots.
TEST(Printable, OutsideTextStaysOnOneLine) {
    using keyvane::logging::printable;
    struct Case {
        // A std::string rather than a C string, since one case contains a NUL; its length of 14 is
        // given there because the text would otherwise end at "nul".
        std::string in;
        std::size_t max;
        std::string out;
    };
    for (const auto& c :
         std::vector<Case>{{"Yagi 20m", 100, "Yagi 20m"},
                           {"two\nlines", 100, "two\\nlines"},
                           {"a\r\nb\tc", 100, "a\\r\\nb\\tc"},
                           {std::string("nul\0bell\x07 del\x7f", 14), 100, "nul\\x00bell\\x07 del\\x7f"},
                           {"\xC3\xA4\xC3\xA4\xC3\xA4", 3, "\xC3\xA4..."},
                           {"back\\slash \"q\"", 100, "back\\slash \"q\""}}) {
        EXPECT_EQ(printable(c.in, c.max), c.out) << c.in;
    }
}

TEST(LogLimiter, OneLineASecondPerKindThenTheCount) {
    LogCapture logs;
    using Clock = keyvane::logging::LogLimiter::Clock;
    {
        // Lives in an inner block so that its destructor reports the held lines while logs,
        // declared outside, still captures them.
        keyvane::logging::LogLimiter limiter(keyvane::logging::get("limiter_test"));
        const auto t0 = Clock::now();
        // Set by _allow when a line may pass: the number of lines of that kind held back since the
        // last one that passed.
        std::uint64_t held = 0;
        EXPECT_TRUE(limiter._allow("a", spdlog::level::warn, t0, held));
        EXPECT_EQ(held, 0u);
        for (int i = 1; i <= 5; ++i)
            EXPECT_FALSE(limiter._allow("a", spdlog::level::warn, t0 + std::chrono::milliseconds(100 * i), held));
        EXPECT_TRUE(limiter._allow("b", spdlog::level::warn, t0 + std::chrono::milliseconds(500), held))
            << "kinds are counted apart";
        // A full second after the first line is enough. The five refusals from 100 to 500 ms are
        // handed over here and the count starts again, so the refusal at 1100 ms is the single
        // repeat reported at the end.
        EXPECT_TRUE(limiter._allow("a", spdlog::level::warn, t0 + std::chrono::milliseconds(1000), held));
        EXPECT_EQ(held, 5u);
        EXPECT_FALSE(limiter._allow("a", spdlog::level::warn, t0 + std::chrono::milliseconds(1100), held));

        // Through log(): the first line is written, the next ones of the same second only counted.
        for (int i = 0; i < 10; ++i)
            limiter.log(spdlog::level::warn, "Unknown thing", "Unknown thing: {}", i);
        // The second argument is the kind, the third the format, so ten different texts count as
        // one kind: the first is written and the other nine are held.
        EXPECT_EQ(logs.count_containing("Unknown thing: "), 1);
        EXPECT_TRUE(logs.has("WARNING", "Unknown thing: 0"));
    }
    // What was held back is reported when the limiter goes.
    EXPECT_TRUE(logs.has("WARNING", "... Unknown thing repeated 9 times"));
    EXPECT_TRUE(logs.has("WARNING", "... a repeated 1 times"));
}

// Under systemd the console lines carry the journal's priority of their level, so that the journal files each line
// at its level; only when standard error is the very stream that JOURNAL_STREAM names (a program started from a
// service with its output sent elsewhere keeps the variable).
TEST(JournalPriorities, ConsoleLinesCarryJournalPrioritiesOnlyWhenStandardErrorIsTheJournal) {
    TempDir dir;
    const fs::path file = dir / "stderr";
    write_file(file, "");
    // Keeps the real standard error under another descriptor, so that it can be put back after 2
    // is pointed at the file.
    const int saved = ::dup(2);
    const int fd = ::open(file.string().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    struct stat st = {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // JOURNAL_STREAM holds the device and inode numbers in decimal with a colon between. Naming
    // this file's numbers makes standard error, once redirected to it, pass for the journal.
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const char* before = std::getenv("JOURNAL_STREAM");
    const std::string previous = before ? before : "";
    ::dup2(fd, 2);

    std::vector<bool> detected;
    // The matching value must come last: the variable keeps it after the loop, and the console
    // sink made next relies on it.
    for (const std::string& value : {std::string(), std::string("1:1"), std::string("nonsense"), stream}) {
        ::setenv("JOURNAL_STREAM", value.c_str(), 1);
        detected.push_back(logging::stderr_is_journal());
    }
    auto sink = logging::make_console_sink();
    auto logger = std::make_shared<spdlog::logger>("journal_test", sink);
    // spdlog loggers start at info, which would drop the debug line.
    logger->set_level(spdlog::level::debug);
    logger->debug("d");
    logger->info("i");
    logger->warn("w");
    logger->error("e");
    logger->critical("c");
    logger->flush();
    // Passing false leaves the prefixes out even though standard error still matches the variable.
    auto plain = std::make_shared<spdlog::logger>("journal_test", logging::make_console_sink(false));
    plain->info("plain");
    plain->flush();

    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    if (before)
        ::setenv("JOURNAL_STREAM", previous.c_str(), 1);
    else
        ::unsetenv("JOURNAL_STREAM");

    // Checked only after standard error and the variable are restored, so a failed check can't
    // leave them changed for later tests.
    EXPECT_EQ(detected, (std::vector<bool>{false, false, false, true}));
    const std::string text = read_file(file);
    std::istringstream lines(text);
    std::vector<std::string> prefixes;
    // Keeps the three-character priority, if there is one, and the text after the last " - ", so
    // the stamp doesn't matter: "<4>... - WARNING - w" becomes "<4>w".
    for (std::string line; std::getline(lines, line);)
        prefixes.push_back(line.substr(0, line[0] == '<' ? 3 : 0) + line.substr(line.rfind(" - ") + 3));
    // These are the syslog severities, where a lower number is more serious; 5, notice, has no
    // matching level here.
    EXPECT_EQ(prefixes, (std::vector<std::string>{"<7>d", "<6>i", "<4>w", "<3>e", "<2>c", "plain"})) << text;
}
