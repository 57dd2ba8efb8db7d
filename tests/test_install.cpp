// Installs the build into a temporary prefix and runs the installed program from there, with a working directory
// and a home of its own, so that only the prefix can supply its data; builds the Debian package from the same
// install rules and checks its contents, its control fields and its maintainer scripts.
#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using keyvane::test::read_file;
using keyvane::test::TempDir;
using keyvane::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    bool finished = false; // false: still running at the deadline (then killed)
    bool crashed = false;
    int exit_code = -1;
    std::string out; // standard output and standard error together
};

// A clean environment for a child: no variable that points into the build or source tree, the offscreen platform,
// and a home of its own.
QProcessEnvironment child_environment(const fs::path& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("KEYVANE_RESOURCE_DIR");
    env.remove("KEYVANE_BINARY_DIR");
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// Runs `program` to its end or until `timeout` (then kills it). An empty `cwd` or `env` keeps the test's own.
Outcome run(const fs::path& program, const QStringList& args, std::chrono::milliseconds timeout,
            const fs::path& cwd = {}, const std::optional<QProcessEnvironment>& env = std::nullopt) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.empty())
        process.setWorkingDirectory(QString::fromStdString(cwd.string()));
    if (env)
        process.setProcessEnvironment(*env);
    process.start(QString::fromStdString(program.string()), args);
    Outcome result;
    if (!process.waitForStarted(30000)) {
        result.out = "cannot start " + program.string() + ": " + process.errorString().toStdString();
        return result;
    }
    result.finished = process.waitForFinished(static_cast<int>(timeout.count()));
    if (!result.finished) {
        process.kill();
        process.waitForFinished(10000);
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = process.exitCode();
    result.out = process.readAll().toStdString();
    return result;
}

// A build tool (cmake, cpack, dpkg-deb, desktop-file-validate).
Outcome run_tool(const std::string& program, const QStringList& args) { return run(program, args, 240s); }

bool succeeded(const Outcome& r) { return r.finished && !r.crashed && r.exit_code == 0; }

// Every regular file below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), root).generic_string());
    return files;
}

bool is_executable(const fs::path& file) {
    return (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

std::set<std::string> product_ids(const std::string& rules) {
    std::set<std::string> ids;
    const std::regex id(R"re(ATTRS\{idProduct\}=="([0-9a-f]{4})")re");
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), id); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    return ids;
}

std::string desktop_value(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

// A loopback port on which nothing listens: the program's connection attempt is refused at once.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// One installation into a temporary prefix for the whole file, made on first use.
struct Installation {
    TempDir root;
    fs::path prefix;
    Outcome install;
};

const Installation& installation() {
    static const std::unique_ptr<Installation> made = [] {
        auto inst = std::make_unique<Installation>();
        inst->prefix = fs::canonical(inst->root.path()) / "prefix";
        inst->install = run_tool(KEYVANE_CMAKE_COMMAND, {"--install", KEYVANE_BINARY_DIR, "--prefix",
                                                         QString::fromStdString(inst->prefix.string())});
        return inst;
    }();
    return *made;
}

// The Debian package built by CPack from the build's own configuration, into a temporary directory.
struct Package {
    TempDir root;
    fs::path deb;
    fs::path contents; // the package's files, unpacked
    fs::path control;  // its control files, unpacked
    Outcome build;
};

const Package& package() {
    static const std::unique_ptr<Package> made = [] {
        auto pkg = std::make_unique<Package>();
        const fs::path out = pkg->root / "out";
        pkg->build = run_tool(KEYVANE_CPACK_COMMAND, {"-G", "DEB", "--config", KEYVANE_BINARY_DIR "/CPackConfig.cmake",
                                                      "-B", QString::fromStdString(out.string())});
        if (!succeeded(pkg->build))
            return pkg;
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().extension() == ".deb")
                pkg->deb = entry.path();
        if (pkg->deb.empty())
            return pkg;
        pkg->contents = pkg->root / "contents";
        pkg->control = pkg->root / "control";
        const QString deb = QString::fromStdString(pkg->deb.string());
        const Outcome x = run_tool("dpkg-deb", {"-x", deb, QString::fromStdString(pkg->contents.string())});
        const Outcome e = run_tool("dpkg-deb", {"-e", deb, QString::fromStdString(pkg->control.string())});
        if (!succeeded(x) || !succeeded(e)) {
            pkg->build.out += x.out + e.out;
            pkg->deb.clear();
        }
        return pkg;
    }();
    return *made;
}

class InstalledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const Installation& inst = installation();
        ASSERT_TRUE(succeeded(inst.install)) << inst.install.out;
        prefix = inst.prefix;
        fs::create_directories(home.path() / "elsewhere");
    }

    fs::path prefix;
    TempDir home; // the child's HOME; its "elsewhere" is the working directory
};

TEST_F(InstalledProgram, LaysOutEveryFileWhereTheProgramAndTheDesktopLookForIt) {
    std::vector<std::string> expected = {
        "bin/keyvane",
        "share/keyvane/resources/icons/linux/app_icon_256.png",
        "share/keyvane/resources/icons/windows/app_icon.ico",
        "share/keyvane/resources/icons/macos/app_icon.icns",
        "lib/udev/rules.d/60-keyvane-streamdeck.rules",
        "share/applications/keyvane.desktop",
        "share/icons/hicolor/256x256/apps/keyvane.png",
        "share/doc/keyvane/examples/keyvane-autostart.desktop",
        "share/doc/keyvane/examples/61-keyvane-streamdeck-plugdev.rules",
        "share/doc/keyvane/DejaVuSans-LICENSE.txt",
    };
#ifdef KEYVANE_WITH_ZORVA_SIM
    expected.push_back("bin/zorva-sim");
#endif
    // Every shipped theme, whatever themes/ holds.
    for (const auto& entry : fs::directory_iterator(fs::path(KEYVANE_SOURCE_DIR) / "themes"))
        if (entry.path().extension() == ".json")
            expected.push_back("share/keyvane/themes/" + entry.path().filename().string());
    for (const auto& file : expected)
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_TRUE(is_executable(prefix / "bin/keyvane"));
    EXPECT_EQ(read_file(prefix / "share/icons/hicolor/256x256/apps/keyvane.png"),
              read_file(prefix / "share/keyvane/resources/icons/linux/app_icon_256.png"));
}

TEST_F(InstalledProgram, DesktopEntriesAreValidAndNameTheInstalledProgramAndIcon) {
    for (const char* file :
         {"share/applications/keyvane.desktop", "share/doc/keyvane/examples/keyvane-autostart.desktop"}) {
        const Outcome check = run_tool("desktop-file-validate", {QString::fromStdString((prefix / file).string())});
        EXPECT_TRUE(succeeded(check)) << file << ": " << check.out;
        const std::string entry = read_file(prefix / file);
        EXPECT_EQ(desktop_value(entry, "Exec"), "keyvane") << file;
        EXPECT_EQ(desktop_value(entry, "Icon"), "keyvane") << file;
        EXPECT_EQ(desktop_value(entry, "Type"), "Application") << file;
    }
}

TEST_F(InstalledProgram, GroupRuleCoversTheSameDecksAsTheMainRule) {
    const auto main_ids = product_ids(read_file(prefix / "lib/udev/rules.d/60-keyvane-streamdeck.rules"));
    const std::string group_rule = read_file(prefix / "share/doc/keyvane/examples/61-keyvane-streamdeck-plugdev.rules");
    EXPECT_FALSE(main_ids.empty());
    EXPECT_EQ(product_ids(group_rule), main_ids);
    std::istringstream lines(group_rule);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            EXPECT_NE(line.find(R"(GROUP="plugdev", MODE="0660")"), std::string::npos) << line;
        }
    }
}

TEST_F(InstalledProgram, PrintsTheProjectVersion) {
    const Outcome r =
        run(prefix / "bin/keyvane", {"--version"}, 30s, home / "elsewhere", child_environment(home.path()));
    ASSERT_TRUE(succeeded(r)) << r.out;
    EXPECT_EQ(r.out, "Keyvane v" KEYVANE_PROJECT_VERSION "\n");
}

// The program either finishes its set-up and ends with status 0, or (with the controller in place) runs until it
// says it is ready and is then ended by the test.
TEST_F(InstalledProgram, StartsOffscreenWithItsDataFromThePrefix) {
    const fs::path config_dir = home / "deck-1";
    nlohmann::ordered_json config = {
        {"app", {{"first_launch", false}}},
        {"zorva", {{"host", "127.0.0.1"}, {"port", closed_port()}}},
        {"logging", {{"level", "DEBUG"}, {"console", true}, {"file", true}}},
    };
    fs::create_directories(config_dir);
    write_file(config_dir / "config.json", config.dump(2));

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(QString::fromStdString((home / "elsewhere").string()));
    process.setProcessEnvironment(child_environment(home.path()));
    process.start(QString::fromStdString((prefix / "bin/keyvane").string()),
                  {"--config-dir", QString::fromStdString(config_dir.string())});
    ASSERT_TRUE(process.waitForStarted(30000)) << process.errorString().toStdString();

    std::string out;
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(200);
        out += process.readAll().toStdString();
        if (out.find("Application ready") != std::string::npos) {
            ready = true;
            break;
        }
    }
    if (ready) {
        process.terminate();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    } else if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
        FAIL() << "neither ready nor ended within the deadline:\n" << out;
    } else {
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << out;
        EXPECT_EQ(process.exitCode(), 0) << out;
    }
    out += process.readAll().toStdString();

    const fs::path data = prefix / "share/keyvane";
    EXPECT_NE(out.find("Application icon set: " + (data / "resources/icons/linux/app_icon_256.png").string()),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(KEYVANE_SOURCE_DIR), std::string::npos) << "the source tree was used:\n" << out;
    EXPECT_NE(read_file(config_dir / "keyvane.log").find("Logging configured: level=DEBUG"), std::string::npos) << out;
    if (ready) {
        EXPECT_NE(out.find("Bundled themes directory: " + (data / "themes").string()), std::string::npos) << out;
        EXPECT_TRUE(fs::is_regular_file(config_dir / "themes/dark.json"));
    }
}

#ifdef KEYVANE_WITH_ZORVA_SIM
TEST_F(InstalledProgram, SimulatorRunsFromThePrefix) {
    const Outcome r =
        run(prefix / "bin/zorva-sim", {"--help"}, 30s, home / "elsewhere", child_environment(home.path()));
    EXPECT_TRUE(succeeded(r)) << r.out;
    EXPECT_FALSE(r.out.empty());
}
#endif

class DebianPackage : public ::testing::Test {
protected:
    void SetUp() override {
        const Package& pkg = package();
        ASSERT_TRUE(succeeded(pkg.build) && !pkg.deb.empty()) << pkg.build.out;
    }

    static std::string field(const std::string& name) {
        const Outcome r =
            run_tool("dpkg-deb", {"-f", QString::fromStdString(package().deb.string()), QString::fromStdString(name)});
        std::string value = r.out;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }
};

TEST_F(DebianPackage, HoldsExactlyWhatTheInstallRulesInstallBelowUsr) {
    const Installation& inst = installation();
    ASSERT_TRUE(succeeded(inst.install)) << inst.install.out;
    EXPECT_EQ(files_below(package().contents / "usr"), files_below(inst.prefix));
    EXPECT_TRUE(is_executable(package().contents / "usr/bin/keyvane"));
    EXPECT_EQ(read_file(package().contents / "usr/lib/udev/rules.d/60-keyvane-streamdeck.rules"),
              read_file(fs::path(KEYVANE_SOURCE_DIR) / "packaging/linux/60-keyvane-streamdeck.rules"));
}

TEST_F(DebianPackage, DeclaresItsNameVersionAndRuntimeLibraries) {
    EXPECT_EQ(field("Package"), "keyvane");
    EXPECT_EQ(field("Version"), KEYVANE_PROJECT_VERSION "-1");
    EXPECT_EQ(field("Section"), "hamradio");
    std::set<std::string> depends;
    const std::regex item(R"(\s*([a-z0-9][a-z0-9.+-]*)[^,]*)");
    const std::string text = field("Depends");
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, ',');) {
        std::smatch m;
        if (std::regex_match(part, m, item))
            depends.insert(m[1]);
    }
    for (const char* lib :
         {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libhidapi-hidraw0", "libspdlog1.10", "libfmt9"})
        EXPECT_TRUE(depends.count(lib)) << lib << " missing from: " << text;
}

// The maintainer scripts reload udev when it is there and never fail, whatever udevadm does. They run with a PATH
// that holds only a fake udevadm (or nothing), so the machine's own udev is never touched.
TEST_F(DebianPackage, MaintainerScriptsReloadUdevAndNeverFail) {
    const fs::path postinst = package().control / "postinst";
    const fs::path postrm = package().control / "postrm";
    ASSERT_TRUE(fs::is_regular_file(postinst));
    ASSERT_TRUE(fs::is_regular_file(postrm));
    EXPECT_TRUE(is_executable(postinst));
    EXPECT_TRUE(is_executable(postrm));

    struct Case {
        const char* name;
        const char* udevadm; // script body of the fake, or nullptr for none on PATH
        const char* script;
        const char* action;
        const char* calls;
    };
    const Case cases[] = {
        {"no udev", nullptr, "postinst", "configure", ""},
        {"udev not running", "exit 1", "postinst", "configure", "control --reload-rules\n"},
        {"udev running", "exit 0", "postinst", "configure",
         "control --reload-rules\ntrigger --subsystem-match=hidraw --subsystem-match=usb\n"},
        {"trigger fails", "case \"$1\" in trigger) exit 3;; esac", "postinst", "configure",
         "control --reload-rules\ntrigger --subsystem-match=hidraw --subsystem-match=usb\n"},
        {"upgrade aborted", "exit 0", "postinst", "abort-upgrade", ""},
        {"removed", "exit 0", "postrm", "remove",
         "control --reload-rules\ntrigger --subsystem-match=hidraw --subsystem-match=usb\n"},
        {"removed, no udev", nullptr, "postrm", "remove", ""},
    };
    for (const Case& c : cases) {
        TempDir bin;
        const fs::path calls = bin / "calls";
        if (c.udevadm) {
            write_file(bin / "udevadm",
                       std::string("#!/bin/sh\necho \"$*\" >> '") + calls.string() + "'\n" + c.udevadm + "\n");
            fs::permissions(bin / "udevadm", fs::perms::owner_all);
        }
        QProcessEnvironment env;
        env.insert("PATH", QString::fromStdString(bin.path().string()));
        const Outcome r = run("/bin/sh", {QString::fromStdString((package().control / c.script).string()), c.action},
                              30s, bin.path(), env);
        EXPECT_TRUE(succeeded(r)) << c.name << ": " << r.out;
        EXPECT_EQ(fs::exists(calls) ? read_file(calls) : std::string(), c.calls) << c.name;
    }
}

} // namespace
