// Shared set-up of the fuzz targets: log lines are formatted as in the program but go nowhere, a scratch directory
// per process, and a check that aborts (so libFuzzer keeps the input) with a message naming what went wrong.
#pragma once

#include "utils/logging.h"

#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace keyvane::fuzz {

// Every logger formats its arguments at DEBUG, so the log calls run with the fuzzed values, but prints nothing.
inline void quiet_logging() {
    logging::set_program_outputs({std::make_shared<spdlog::sinks::null_sink_mt>()});
    logging::set_threshold(spdlog::level::debug);
}

// A fresh directory for this process, in memory where the system offers it (the config target fsyncs per run),
// removed at exit.
inline const std::filesystem::path& scratch_dir() {
    // Never destroyed, so that the clean-up at exit can still read it.
    static const std::filesystem::path* dir = [] {
        std::string base = "/tmp";
        if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
            base = tmp;
        if (::access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        std::string pattern = base + "/keyvane-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        auto* path = new std::filesystem::path(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return path;
    }();
    return *dir;
}

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what, detail.c_str());
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok)
        fail(what, detail);
}

} // namespace keyvane::fuzz
