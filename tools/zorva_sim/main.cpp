// zorva-sim: a TELQUA server that plays an antenna switch, so that Keyvane (and its tests) can be seen working
// without a switch on the desk.
//     zorva-sim [--listen ADDR:PORT] [--layout FILE] [--verbose]
// Runs until interrupted (Ctrl-C, SIGTERM); every command and its effect is logged on standard error.

#include "tools/zorva_sim/sim_layout.h"
#include "tools/zorva_sim/sim_server.h"
#include "utils/logging.h"
#include "utils/platform/stop_requests.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

constexpr const char* DEFAULT_ADDRESS = "127.0.0.1";
constexpr int DEFAULT_PORT = 12059;

// The settings of one run, starting from the defaults that hold when an option is not given. An
// empty layout means that main falls back to default_layout_path().
struct Options {
    std::string address = DEFAULT_ADDRESS;
    int port = DEFAULT_PORT;
    std::optional<std::string> layout;
    bool verbose = false;
};

const char* USAGE = "usage: zorva-sim [-h] [--listen ADDR:PORT] [--layout FILE] [--verbose] [--version]\n";

// Goes to standard output, since help was asked for, while usage_error writes to standard error.
// The three placeholders take the address, the port and the path in that order; the path is looked
// up on each call, so the text names the file that a run without --layout would load.
void print_help() {
    std::fputs(USAGE, stdout);
    std::printf("\n"
                "A simulated ZORVA antenna switch speaking TELQUA, for demos and tests.\n"
                "\n"
                "options:\n"
                "  -h, --help          show this help message and exit\n"
                "  --listen ADDR:PORT  IPv4 address and port to listen on (default: %s:%d; port 0 picks a free one)\n"
                "  --layout FILE       JSON layout of the switch (default: the shipped demo layout,\n"
                "                      %s)\n"
                "  --verbose           log every message received, not only the commands and their effect\n"
                "  --version           show the version and exit\n",
                DEFAULT_ADDRESS, DEFAULT_PORT, keyvane::sim::default_layout_path().string().c_str());
}

// Exits with status 2, which sets a wrong command line apart from the status 1 that main returns
// when the layout or the server fails. Callers rely on it not returning: they go on without a
// check of their own.
[[noreturn]] void usage_error(const std::string& message) {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "zorva-sim: error: %s\n", message.c_str());
    std::exit(2);
}

// "ADDR:PORT" with a dotted IPv4 address (or "localhost") and a port from 0 to 65535.
void parse_listen(const std::string& text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        usage_error("--listen expects ADDR:PORT, e.g. 127.0.0.1:12059, not '" + text + "'");
    const std::string port_text = text.substr(colon + 1);
    // The order of these tests matters: at most five characters, all of them digits, leaves 99999
    // as the largest number, so std::stoi can neither throw nor overflow. "70000" gets as far as
    // the last test and is refused there.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535)
        usage_error("invalid port '" + port_text + "'");
    options.address = text.substr(0, colon);
    if (options.address == "localhost")
        options.address = "127.0.0.1";
    options.port = std::stoi(port_text);
}

Options parse_arguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        // Splits "--name=value" at the first equals sign, so "--layout=a=b.json" yields the value
        // "a=b.json". Arguments that do not begin with two dashes are left whole.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Yields the option's value, either the inline part or the next argument. In the second
        // case it moves i forward, so the loop does not read the value again as an option; call it
        // once per option at most. An inline value counts as given even when empty.
        auto value = [&]() -> std::string {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= argc)
                usage_error("argument " + arg + ": expected one argument");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            print_help();
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("zorva-sim (Keyvane %s)\n", keyvane::APP_VERSION);
            std::exit(0);
        } else if (arg == "--listen") {
            parse_listen(value(), options);
        } else if (arg == "--layout") {
            // A flag takes no value, so "--verbose=1" skips the branch below and ends as an
            // unrecognized argument. No value has been fetched by then, so argv[i] is still the
            // argument as typed, with its "=1".
            options.layout = value();
        } else if (arg == "--verbose" && !inline_value) {
            options.verbose = true;
        } else {
            usage_error("unrecognized arguments: " + std::string(argv[i]));
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    keyvane::logging::init_startup();
    auto log = keyvane::logging::get("zorva_sim");
    // Help, version and usage errors end the process in here, before a layout is read or a port
    // opened.
    const Options options = parse_arguments(argc, argv);
    if (options.verbose)
        keyvane::logging::set_threshold(spdlog::level::debug);

    // The requests that end the simulator are taken in by this thread only (see the wait below): set up before any
    // other thread exists.
    keyvane::platform::catch_stop_requests();

    const std::filesystem::path layout_path =
        options.layout ? std::filesystem::path(*options.layout) : keyvane::sim::default_layout_path();
    std::string error;
    std::vector<std::string> warnings;
    // An empty result is fatal and explained in error; the warnings concern a layout that is
    // usable all the same.
    auto layout = keyvane::sim::load_layout(layout_path, error, &warnings);
    if (!layout) {
        log->critical("Cannot load the layout: {}", error);
        return 1;
    }
    for (const auto& warning : warnings)
        log->warn("Layout: {}", warning);
    log->info("Layout loaded from {}", layout_path.string());

    // The layout is moved into the server, so the local optional must not be read after this.
    keyvane::sim::SimServer server(std::move(*layout));
    if (!server.start(options.address, options.port, error)) {
        log->critical("Cannot listen on {}:{}: {}", options.address, options.port, error);
        return 1;
    }

    // Wake up now and then to notice a server that has stopped by itself.
    std::string request;
    // The loop ends in one of two ways: a request arrives and gives its name, or the server is no
    // longer running and request stays empty. The 200 ms limit bounds how long the second case can
    // go unnoticed.
    while (server.is_running() && request.empty())
        request = keyvane::platform::wait_for_stop_request(std::chrono::milliseconds(200));
    if (!request.empty())
        log->info("Stopping on signal {}", request);
    // Taken before stop(), because afterwards a server ended on request could not be told from one
    // that had ended by itself. Only the latter gives exit status 1.
    const bool failed = !server.is_running();
    server.stop();
    return failed ? 1 : 0;
}
