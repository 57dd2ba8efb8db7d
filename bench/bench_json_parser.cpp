// Framing cost of the incoming stream: a 1 MiB Configuration message and a stream of 10,000 small State messages,
// both delivered in 4096-byte reads, through our framer and through a framer that rescans its pending object from
// the opening brace at every read. Each figure runs until the framer has returned the parsed messages and they
// have been freed again.
#include "utils/json_parser.h"
#include "utils/message_writer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t READ_SIZE = 4096;

// The same algorithm, rescanning the buffer from its first byte at every call.
class RescanningFramer {
public:
    std::vector<json> feed(std::string_view data) {
        buffer_.append(data);
        std::vector<json> out;
        long depth = 0;
        std::size_t start = std::string::npos;
        bool in_string = false, escape = false;
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
            const char c = buffer_[i];
            if (escape) {
                escape = false;
                continue;
            }
            if (c == '\\') {
                escape = true;
                continue;
            }
            if (c == '"') {
                in_string = !in_string;
                continue;
            }
            if (in_string)
                continue;
            if (c == '{') {
                if (depth == 0)
                    start = i;
                ++depth;
            } else if (c == '}') {
                --depth;
                if (depth == 0 && start != std::string::npos) {
                    try {
                        out.push_back(json::parse(buffer_.begin() + static_cast<long>(start),
                                                  buffer_.begin() + static_cast<long>(i) + 1));
                    } catch (const std::exception&) {
                    }
                    start = std::string::npos;
                }
            }
        }
        if (start != std::string::npos)
            buffer_.erase(0, start);
        else
            buffer_.clear();
        return out;
    }

private:
    std::string buffer_;
};

std::string configuration_message(std::size_t min_bytes) {
    json antennas = json::array();
    json message = json::object();
    message["Message"] = "Configuration";
    message["Sequence"] = 1;
    message["Version"] = 1;
    std::string text;
    for (int id = 1;; ++id) {
        json a = json::object();
        a["Antenna"] = id;
        a["ShortName"] = "Ant " + std::to_string(id);
        a["LongName"] = "Antenna {" + std::to_string(id) + "} \"long\" name";
        a["Row"] = id / 8;
        a["Column"] = id % 8;
        a["Additive"] = id % 3 == 0;
        antennas.push_back(std::move(a));
        if (id % 256 == 0) {
            json params = json::object();
            params["Antennas"] = antennas;
            params["Functions"] = json::array();
            params["LowerFrequency"] = 1800;
            params["UpperFrequency"] = 30000;
            message["Parameters"] = params;
            text = keyvane::write_message(message);
            if (text.size() >= min_bytes)
                return text;
        }
    }
}

std::string state_stream(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        json entry = json::object();
        entry["Antenna"] = i % 16 + 1;
        entry["TX"] = i % 3;
        entry["RX"] = (i + 1) % 3;
        json params = json::object();
        params["Antennas"] = json::array({entry});
        json message = json::object();
        message["Message"] = "State";
        message["Parameters"] = params;
        text += keyvane::write_message(message);
    }
    return text;
}

template <class Framer>
void frame(benchmark::State& state, const std::string& stream, std::size_t expected) {
    for (auto _ : state) {
        Framer framer;
        std::size_t objects = 0;
        for (std::size_t i = 0; i < stream.size(); i += READ_SIZE)
            objects += framer.feed(std::string_view(stream).substr(i, READ_SIZE)).size();
        if (objects != expected)
            state.SkipWithError("wrong number of objects");
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * expected));
}

// The same, with the parsed messages freed outside the timed part: how much of the figure is the freeing of the
// parsed tree, which the receiver of the messages does in the program.
void frame_and_keep(benchmark::State& state, const std::string& stream, std::size_t expected) {
    std::vector<json> kept;
    for (auto _ : state) {
        keyvane::JSONParser framer;
        for (std::size_t i = 0; i < stream.size(); i += READ_SIZE)
            for (auto& message : framer.feed(std::string_view(stream).substr(i, READ_SIZE)))
                kept.push_back(std::move(message));
        if (kept.size() != expected)
            state.SkipWithError("wrong number of objects");
        state.PauseTiming();
        kept.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

const std::string& big_configuration() {
    static const std::string text = configuration_message(1 << 20);
    return text;
}

const std::string& states() {
    static const std::string text = state_stream(10000);
    return text;
}

void BM_Configuration1MiB_Ours(benchmark::State& state) { frame<keyvane::JSONParser>(state, big_configuration(), 1); }
void BM_Configuration1MiB_Rescanning(benchmark::State& state) {
    frame<RescanningFramer>(state, big_configuration(), 1);
}
void BM_Configuration1MiB_OursNotFreed(benchmark::State& state) { frame_and_keep(state, big_configuration(), 1); }
void BM_States10000_Ours(benchmark::State& state) { frame<keyvane::JSONParser>(state, states(), 10000); }
void BM_States10000_Rescanning(benchmark::State& state) { frame<RescanningFramer>(state, states(), 10000); }

} // namespace

BENCHMARK(BM_Configuration1MiB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Configuration1MiB_Rescanning)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Configuration1MiB_OursNotFreed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States10000_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_States10000_Rescanning)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
