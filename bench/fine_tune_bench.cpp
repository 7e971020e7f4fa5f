// The cost of fine_tune around the training itself: validating the pairs, writing the job, spawning the trainer and
// the converter, reading the result, registering the adapter with the Ollama double on loopback, swapping the
// adapter directory and cleaning up. The trainer and converter are stand-in shell scripts that only write their
// files. Prints the median of a whole fine_tune, the median of running the two stand-ins bare, and the difference:
// the overhead fine_tune adds (goal: under 50 ms). Runs as many rounds as the first argument says (default 50).

#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "home/paths.hpp"
#include "models/fine_tune.hpp"
#include "platform/os.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPersona = "b3e7d0c1-0000-4000-8000-00000000be7c";

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Twenty pairs of a few hundred characters each, about the size of a modest night's batch.
std::string training_set() {
    Json pairs = Json::array();
    for (int i = 0; i < 20; ++i) {
        pairs.push_back(
            {{"trait_source", "brief"},
             {"system", "You are this person's personal AI. You know they like it short. " + std::string(120, 's')},
             {"user", "Question " + std::to_string(i) + std::string(80, 'u')},
             {"assistant", "Answer " + std::to_string(i) + std::string(160, 'a')}});
    }
    return to_line(Json{{"training_pairs", pairs}});
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    char pattern[] = "/tmp/orvanta-fine-tune-bench-XXXXXX";
    const fs::path scratch = ::mkdtemp(pattern);
    ::setenv("ORVANTA_HOME", (scratch / "home").c_str(), 1);

    const fs::path trainer = scratch / "trainer.sh";
    write(trainer,
          "dir=$(dirname \"$1\")\nmkdir -p \"$dir/adapter.new\"\n"
          "echo w > \"$dir/adapter.new/adapter_model.safetensors\"\n"
          "echo '{\"base_model_dir\": null}' > \"$dir/result.json\"\n");
    const fs::path converter = scratch / "convert_lora.sh";
    write(converter,
          "while [ $# -gt 0 ]; do if [ \"$1\" = --outfile ]; then out=\"$2\"; fi; shift; done\n"
          "echo g > \"$out\"\n");

    testing::OllamaDouble engine(testing::OllamaScript{.models = {"qwen2.5:7b"}});
    models::TrainingSetup setup =
        models::training_setup(read_settings([](const std::string&) { return std::optional<std::string>(); }, scratch));
    setup.python = "/bin/sh";
    setup.trainer = trainer;
    setup.lora_convert_script = converter;
    const models::FineTuneJob job{.hf_model_id = "Qwen/Qwen2.5-7B-Instruct",
                                  .training_set = training_set(),
                                  .url = engine.url(),
                                  .base_model = "qwen2.5:7b",
                                  .model_name = "orvanta-bench",
                                  .persona_id = kPersona};

    boost::asio::io_context io;
    std::vector<double> whole;
    std::vector<double> bare;
    const fs::path work = paths::fine_tune(kPersona);
    for (int round = 0; round < rounds; ++round) {
        const auto started = Clock::now();
        testing::run_coro(io, models::fine_tune(job, setup));
        whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());

        // The same two children on their own, writing the same files.
        const std::string job_file = (work / "job.json").string();
        write(job_file, "{}");
        const auto spawned = Clock::now();
        testing::run_coro(io, os::run_program({"/bin/sh", trainer.string(), job_file}));
        testing::run_coro(io, os::run_program({"/bin/sh", converter.string(), (work / "adapter.new").string(),
                                               "--outfile", (work / "adapter.gguf").string(), "--outtype", "f16"}));
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - spawned).count());
        fs::remove_all(work / "adapter.new");
        for (const char* name : {"adapter.gguf", "job.json", "result.json"}) {
            fs::remove(work / name);
        }
    }

    const double whole_ms = median_ms(whole);
    const double bare_ms = median_ms(bare);
    std::printf("fine_tune with stand-in trainer and converter: median %.2f ms over %d rounds\n", whole_ms, rounds);
    std::printf("the two stand-ins run bare:                     median %.2f ms\n", bare_ms);
    std::printf("overhead of fine_tune around them:              %.2f ms (goal: under 50 ms)\n", whole_ms - bare_ms);
    std::printf("engine registrations: %zu\n", engine.requests("/api/create").size());
    fs::remove_all(scratch);
    return 0;
}
