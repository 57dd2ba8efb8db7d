// Installs the build into a temporary prefix and runs the installed program from there, with a working directory
// and a home of its own, so that only the prefix can supply its data; builds the Debian package from the same
// install rules and checks its contents, its control fields, its maintainer scripts and what lintian says of it.
#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// The text a manual page shows, in one line: macro names, font changes and quotes left out, escapes resolved,
// every run of white space one blank.
std::string page_text(const std::string& roff) {
    std::string text;
    std::istringstream lines(roff);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".\\\"", 0) == 0)
            continue; // a comment
        if (!line.empty() && line[0] == '.') {
            const auto space = line.find(' ');
            line = space == std::string::npos ? std::string() : line.substr(space + 1);
            line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        }
        text += line + ' ';
    }
    for (const auto& [from, to] : std::initializer_list<std::pair<std::string, std::string>>{{R"(\fB)", ""},
                                                                                             {R"(\fI)", ""},
                                                                                             {R"(\fR)", ""},
                                                                                             {R"(\fP)", ""},
                                                                                             {R"(\,)", ""},
                                                                                             {R"(\/)", ""},
                                                                                             {R"(\&)", ""},
                                                                                             {R"(\-)", "-"},
                                                                                             {R"(\(co)", "(c)"}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// The pieces of a --help text that its manual page must show: the synopsis, each paragraph and each option with its
// description, each in one line. Section headings ("options:") are the page's own headings and left out.
std::vector<std::string> help_pieces(const std::string& help) {
    std::vector<std::string> pieces;
    std::string piece;
    const auto flush = [&] {
        piece = std::regex_replace(piece, std::regex(R"(^\s+|\s+$)"), "");
        if (!piece.empty())
            pieces.push_back(std::regex_replace(piece, std::regex(R"(\s+)"), " "));
        piece.clear();
    };
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("usage: ", 0) == 0)
            line = line.substr(7);
        if (line.find_first_not_of(' ') == std::string::npos || std::regex_match(line, std::regex(R"([A-Za-z ]+:)"))) {
            flush();
            continue;
        }
        if (std::regex_match(line, std::regex(R"(  -.*)")))
            flush(); // an option begins
        piece += line + ' ';
    }
    flush();
    return pieces;
}

// A PNG's width and height, from its header.
std::pair<int, int> png_size(const std::string& png) {
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0)
        return {0, 0};
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    return {be32(16), be32(20)};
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
        "lib/udev/rules.d/60-keyvane-streamdeck.rules",
        "lib/udev/rules.d/62-keyvane-streamdeck-service.rules",
        "lib/systemd/system/keyvane.service",
        "lib/systemd/user/keyvane-headless.service",
        "share/applications/keyvane.desktop",
        "share/doc/keyvane/examples/keyvane-autostart.desktop",
        "share/doc/keyvane/examples/61-keyvane-streamdeck-plugdev.rules",
        "share/doc/keyvane/DejaVuSans-LICENSE.txt",
        "share/doc/keyvane/LICENSE",
        "share/doc/keyvane/THIRD_PARTY_LICENSES",
        "share/doc/keyvane/copyright",
        "share/doc/keyvane/changelog.Debian.gz",
        "share/doc/keyvane/README.md",
        "share/man/man1/keyvane.1.gz",
    };
#ifdef KEYVANE_WITH_ZORVA_SIM
    expected.push_back("bin/zorva-sim");
    expected.push_back("share/man/man1/zorva-sim.1.gz");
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
    // Nothing of another system's: no Windows or macOS icon.
    for (const auto& file : files_below(prefix)) {
        const std::string ext = fs::path(file).extension().string();
        EXPECT_TRUE(ext != ".ico" && ext != ".icns") << file;
    }
}

// The menu and the tray take the icon from the desktop's icon theme, at the size they draw it.
TEST_F(InstalledProgram, ThemeIconsComeInEverySizeTheDirectoryNames) {
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        const fs::path icon = prefix / "share/icons/hicolor" / dir / "apps/keyvane.png";
        ASSERT_TRUE(fs::is_regular_file(icon)) << icon;
        EXPECT_EQ(png_size(read_file(icon)), std::make_pair(size, size)) << icon;
    }
    std::set<std::string> sizes;
    for (const auto& entry : fs::directory_iterator(prefix / "share/icons/hicolor"))
        sizes.insert(entry.path().filename().string());
    EXPECT_EQ(sizes.size(), 8u);
}

TEST_F(InstalledProgram, LicencesAndCopyrightNameTheProgramAndEveryComponent) {
    const fs::path doc = prefix / "share/doc/keyvane";
    const std::string licence = read_file(doc / "LICENSE");
    EXPECT_EQ(licence, read_file(fs::path(KEYVANE_SOURCE_DIR) / "LICENSE"));
    EXPECT_EQ(licence.rfind("MIT License\n\nCopyright (c) 2026 The Keyvane developers\n", 0), 0u) << licence;

    const std::string third_party = read_file(doc / "THIRD_PARTY_LICENSES");
    for (const char* name : {"Qt 6", "LGPL-3.0", "hidapi", "BSD-3-Clause", "spdlog", "fmt", "nlohmann_json",
                             "DejaVu Sans", "Bitstream Vera"})
        EXPECT_NE(third_party.find(name), std::string::npos) << name;

    // The machine-readable copyright format: its header first, and every licence that a Files paragraph names
    // given in full in a paragraph of its own.
    const std::string copyright = read_file(doc / "copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    std::set<std::string> named, given;
    std::istringstream paragraphs(copyright);
    std::string paragraph, line;
    const auto end_paragraph = [&] {
        std::smatch m;
        if (std::regex_search(paragraph, m, std::regex(R"(^License: (\S+)\n)")))
            given.insert(m[1]);
        if (std::regex_search(paragraph, m, std::regex(R"((?:^|\n)Files: [^\n]*\n(?:[^\n]*\n)*?License: (\S+))")))
            named.insert(m[1]);
        paragraph.clear();
    };
    while (std::getline(paragraphs, line)) {
        if (line.empty())
            end_paragraph();
        else
            paragraph += line + '\n';
    }
    end_paragraph();
    EXPECT_EQ(named, (std::set<std::string>{"Expat", "bitstream-vera"}));
    EXPECT_EQ(given, named);
    EXPECT_NE(copyright.find("Copyright: 2026 The Keyvane developers\n"), std::string::npos);

    // The change log's latest entry is this version's.
    const Outcome changelog = run_tool("gzip", {"-dc", QString::fromStdString((doc / "changelog.Debian.gz").string())});
    ASSERT_TRUE(succeeded(changelog)) << changelog.out;
    EXPECT_EQ(changelog.out.rfind("keyvane (" KEYVANE_PROJECT_VERSION "-1) ", 0), 0u) << changelog.out;
}

// Each manual page shows everything its program's --help says (the page is made from it), and the version.
TEST_F(InstalledProgram, ManualPagesSayWhatTheProgramsHelpSays) {
#ifndef KEYVANE_WITH_MAN_PAGES
    FAIL() << "built without manual pages: help2man was not found (scripts/bootstrap test installs it)";
#else
    std::vector<std::string> programs = {"keyvane"};
#ifdef KEYVANE_WITH_ZORVA_SIM
    programs.push_back("zorva-sim");
#endif
    for (const auto& program : programs) {
        const Outcome page = run_tool(
            "gzip", {"-dc", QString::fromStdString((prefix / "share/man/man1" / (program + ".1.gz")).string())});
        ASSERT_TRUE(succeeded(page)) << page.out;
        const Outcome help =
            run(prefix / "bin" / program, {"--help"}, 30s, home / "elsewhere", child_environment(home.path()));
        ASSERT_TRUE(succeeded(help)) << help.out;
        // The installed program names its data below the prefix it runs from; the page, below the configured one.
        std::string help_text = help.out;
        const std::string here = prefix.string() + "/", configured = std::string(KEYVANE_INSTALL_PREFIX) + "/";
        for (auto at = help_text.find(here); at != std::string::npos; at = help_text.find(here, at + 1))
            help_text.replace(at, here.size(), configured);

        const std::string text = page_text(page.out);
        const auto pieces = help_pieces(help_text);
        EXPECT_GE(pieces.size(), 5u) << help_text;
        for (const auto& piece : pieces)
            EXPECT_NE(text.find(piece), std::string::npos) << program << ": the page lacks \"" << piece << "\"\n"
                                                           << text;
        EXPECT_NE(page.out.find(".TH " + std::string(program == "keyvane" ? "KEYVANE" : "ZORVA-SIM") + " \"1\""),
                  std::string::npos)
            << page.out;
        EXPECT_NE(page.out.find(KEYVANE_PROJECT_VERSION), std::string::npos) << page.out;
        for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n"})
            EXPECT_NE(page.out.find(section), std::string::npos) << program << ": " << section;
        EXPECT_EQ(page.out.find(KEYVANE_SOURCE_DIR), std::string::npos) << "a build path in the page:\n" << page.out;
    }
#endif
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

// Both service units are accepted by systemd's own checker, name the installed program, and stay disabled: they are
// only installed (nothing links them into a target). The manual page they name is the installed one.
TEST_F(InstalledProgram, ServiceUnitsPassSystemdVerifyAndStartTheInstalledProgramHeadless) {
    const Outcome which = run_tool("/bin/sh", {"-c", "command -v systemd-analyze && command -v kill"});
    ASSERT_TRUE(succeeded(which)) << "systemd-analyze or kill missing (scripts/bootstrap test installs them)";
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    for (const auto& [unit, scope] : {std::pair{"lib/systemd/system/keyvane.service", "--system"},
                                      std::pair{"lib/systemd/user/keyvane-headless.service", "--user"}}) {
        SCOPED_TRACE(unit);
        const std::string text = read_file(prefix / unit);
        EXPECT_NE(text.find("ExecStart=" + (prefix / "bin/keyvane").string() + " --headless"), std::string::npos)
            << text;
        EXPECT_NE(text.find("Restart=on-failure"), std::string::npos);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MANPATH", QString::fromStdString((prefix / "share/man").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
        const Outcome r = run("systemd-analyze", {scope, "verify", QString::fromStdString((prefix / unit).string())},
                              120s, home.path(), env);
        EXPECT_TRUE(succeeded(r)) << r.out;
        EXPECT_EQ(r.out.find("keyvane"), std::string::npos) << "systemd-analyze complains: " << r.out;
    }
    const std::string system_unit = read_file(prefix / "lib/systemd/system/keyvane.service");
    for (const char* line :
         {"User=keyvane", "Group=keyvane", "StateDirectory=keyvane", "--config-dir /var/lib/keyvane",
          "ProtectSystem=strict", "ProtectHome=yes", "NoNewPrivileges=yes", "PrivateTmp=yes", "AF_NETLINK"})
        EXPECT_NE(system_unit.find(line), std::string::npos) << line;
    // The decks' device nodes must stay reachable.
    for (const char* line : {"PrivateDevices=yes", "DevicePolicy="})
        EXPECT_EQ(system_unit.find(line), std::string::npos) << line;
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
    // What Debian looks for in every package, and what an operator looks for in this one.
    for (const char* file : {"usr/share/doc/keyvane/copyright", "usr/share/doc/keyvane/changelog.Debian.gz",
                             "usr/share/doc/keyvane/LICENSE", "usr/share/doc/keyvane/THIRD_PARTY_LICENSES",
                             "usr/share/man/man1/keyvane.1.gz", "usr/share/icons/hicolor/16x16/apps/keyvane.png",
                             "usr/share/icons/hicolor/256x256/apps/keyvane.png"})
        EXPECT_TRUE(fs::is_regular_file(package().contents / file)) << file;
    EXPECT_TRUE(is_executable(package().contents / "usr/bin/keyvane"));
    EXPECT_EQ(read_file(package().contents / "usr/lib/udev/rules.d/60-keyvane-streamdeck.rules"),
              read_file(fs::path(KEYVANE_SOURCE_DIR) / "packaging/linux/60-keyvane-streamdeck.rules"));
}

TEST_F(DebianPackage, DeclaresItsNameVersionAndRuntimeLibraries) {
    EXPECT_EQ(field("Package"), "keyvane");
    EXPECT_EQ(field("Version"), KEYVANE_PROJECT_VERSION "-1");
    EXPECT_EQ(field("Section"), "hamradio");
    std::multiset<std::string> depends;
    const std::regex item(R"(\s*([a-z0-9][a-z0-9.+-]*)[^,]*)");
    const std::string text = field("Depends");
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, ',');) {
        std::smatch m;
        if (std::regex_match(part, m, item))
            depends.insert(m[1]);
    }
    for (const char* lib : {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libhidapi-hidraw0"})
        EXPECT_EQ(depends.count(lib), 1u) << lib << " not once in: " << text;
    // The logging library and its formatter are built into the programs.
    EXPECT_FALSE(std::any_of(depends.begin(), depends.end(), [](const std::string& d) {
        return d.rfind("libspdlog", 0) == 0 || d.rfind("libfmt", 0) == 0;
    })) << text;
    // Each package once: the versions are dpkg-shlibdeps' and not repeated by hand.
    EXPECT_EQ(std::set<std::string>(depends.begin(), depends.end()).size(), depends.size()) << text;
}

// lintian, Debian's package checker, finds no error; the warnings it gives are the ones the README's packaging
// notes explain.
TEST_F(DebianPackage, LintianFindsNoErrorAndOnlyTheWarningsTheReadmeExplains) {
    const Outcome which = run_tool("/bin/sh", {"-c", "command -v lintian"});
    ASSERT_TRUE(succeeded(which)) << "lintian is not installed (scripts/bootstrap test installs it)";
    const Outcome r = run_tool(
        "lintian", {"--fail-on", "error", "--tag-display-limit", "0", QString::fromStdString(package().deb.string())});
    EXPECT_TRUE(succeeded(r)) << r.out;
    const std::string readme = read_file(fs::path(KEYVANE_SOURCE_DIR) / "README.md");
    const std::regex tag(R"((?:^|\n)([EW]): keyvane: (\S+))");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), tag); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], "W") << (*it)[2] << "\n" << r.out;
        EXPECT_NE(readme.find("`" + (*it)[2].str() + "`"), std::string::npos)
            << "lintian warns of " << (*it)[2] << ", which the README's packaging notes do not explain";
    }
}

// The maintainer scripts create the service's user when it is missing, reload udev when it is there, and never
// fail, whatever udevadm or adduser do. They run with a PATH that holds only fakes (or nothing), so the machine's
// own udev and users are never touched.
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
        const char* getent = nullptr;  // script body of a fake getent (none: not on PATH)
        const char* adduser = nullptr; // the same for adduser
        const char* users = "";        // the arguments adduser was called with
    };
    const char* const ADD_USER = "--system --group --quiet --home /var/lib/keyvane --gecos Keyvane service keyvane\n";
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
        {"user missing", nullptr, "postinst", "configure", "", "exit 2", "exit 0", ADD_USER},
        {"user present", nullptr, "postinst", "configure", "", "exit 0", "exit 0", ""},
        {"adduser fails", "exit 0", "postinst", "configure",
         "control --reload-rules\ntrigger --subsystem-match=hidraw --subsystem-match=usb\n", "exit 2", "exit 1",
         ADD_USER},
        {"upgrade aborted, user missing", nullptr, "postinst", "abort-upgrade", "", "exit 2", "exit 0", ""},
    };
    for (const Case& c : cases) {
        TempDir bin;
        const fs::path calls = bin / "calls";
        const fs::path users = bin / "users";
        const auto fake = [&](const char* name, const char* body, const fs::path& log) {
            if (!body)
                return;
            write_file(bin / name, std::string("#!/bin/sh\necho \"$*\" >> '") + log.string() + "'\n" + body + "\n");
            fs::permissions(bin / name, fs::perms::owner_all);
        };
        fake("udevadm", c.udevadm, calls);
        fake("getent", c.getent, bin / "lookups");
        fake("adduser", c.adduser, users);
        QProcessEnvironment env;
        env.insert("PATH", QString::fromStdString(bin.path().string()));
        const Outcome r = run("/bin/sh", {QString::fromStdString((package().control / c.script).string()), c.action},
                              30s, bin.path(), env);
        EXPECT_TRUE(succeeded(r)) << c.name << ": " << r.out;
        EXPECT_EQ(fs::exists(calls) ? read_file(calls) : std::string(), c.calls) << c.name;
        EXPECT_EQ(fs::exists(users) ? read_file(users) : std::string(), c.users) << c.name;
    }
}

} // namespace
