// What the benchmark programs share: the program's logging set-up (INFO, to a log file in a temporary directory,
// as a default installation logs, without the console so that the report stays readable), the shipped default
// theme, the messages of a 4 x 8 deck's switch, and a main that runs Google Benchmark with a GUI application
// (the key renderer draws text, which needs one; no display is needed).
#pragma once

#include "core/theme_manager.h"
#include "support/temp_dir.h"
#include "utils/logging.h"
#include "utils/resources.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace keyvane::bench {

using json = nlohmann::ordered_json;

// KEYVANE_BENCH_LOG names a file to keep the log in, at the DEBUG level, for a look at what a failed round did
// (the extra lines cost time: not for the figures).
inline void init_logging() {
    static const test::TempDir dir;
    if (const char* kept = std::getenv("KEYVANE_BENCH_LOG"); kept && *kept) {
        logging::set_threshold(spdlog::level::debug);
        logging::set_program_outputs({logging::make_rotating_file_sink(kept, 50 * 1024 * 1024)});
        return;
    }
    logging::set_threshold(spdlog::level::info);
    logging::set_program_outputs({logging::make_rotating_file_sink(dir / "keyvane.log", 5 * 1024 * 1024)});
}

inline std::shared_ptr<ThemeManager> default_theme() {
    static const std::shared_ptr<ThemeManager> theme = [] {
        auto t = std::make_shared<ThemeManager>(resource_path("themes"), "default");
        if (!t->load_theme())
            std::abort();
        return t;
    }();
    return theme;
}

// A full 4 x 8 layout: antennas on the first three rows (every third one additive), functions on the last.
constexpr int ROWS = 4;
constexpr int COLUMNS = 8;
constexpr int ANTENNAS = 24;
constexpr int FUNCTIONS = 8;

inline json configuration_message() {
    json antennas = json::array();
    for (int i = 0; i < ANTENNAS; ++i)
        antennas.push_back({{"Antenna", i + 1},
                            {"ShortName", "Ant " + std::to_string(i + 1)},
                            {"LongName", "Antenna number " + std::to_string(i + 1)},
                            {"Row", i / COLUMNS},
                            {"Column", i % COLUMNS},
                            {"Additive", i % 3 == 2}});
    json functions = json::array();
    for (int i = 0; i < FUNCTIONS; ++i)
        functions.push_back({{"Function", i + 1},
                             {"ShortName", "Fn " + std::to_string(i + 1)},
                             {"LongName", "Function number " + std::to_string(i + 1)},
                             {"Row", ROWS - 1},
                             {"Column", i},
                             {"Momentary", i % 2 == 0}});
    return {{"Message", "Configuration"},
            {"Parameters",
             {{"Antennas", antennas}, {"Functions", functions}, {"LowerFrequency", 1800}, {"UpperFrequency", 30000}}}};
}

// Every antenna and function in one of two states, so that going from phase 0 to 1 and back changes all 32.
inline json state_message(int phase) {
    json antennas = json::array();
    for (int i = 0; i < ANTENNAS; ++i)
        antennas.push_back({{"Antenna", i + 1}, {"TX", phase ? 2 : 1}, {"RX", phase ? 1 : 2}});
    json functions = json::array();
    for (int i = 0; i < FUNCTIONS; ++i)
        functions.push_back({{"Function", i + 1}, {"State", phase ? 2 : 1}});
    return {{"Message", "State"}, {"Parameters", {{"Antennas", antennas}, {"Functions", functions}}}};
}

// Google Benchmark's main, inside a QGuiApplication on the offscreen platform unless another is chosen.
inline int run(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int app_argc = 1;
    QGuiApplication app(app_argc, argv);
    init_logging();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace keyvane::bench
