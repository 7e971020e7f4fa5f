#pragma once
// Fine-tuning a persona's engine model: a LoRA adapter trained on her training pairs by the trainer program (a child
// process running in the training environment, so that its crash or an out-of-memory kill never takes the daemon
// down), converted to GGUF, and registered with the engine as base model plus adapter under her model's name.
//
// Working files, in fine_tune/{persona id} under the Orvanta home:
//   adapter/       the adapter of the last successful night (weights and tokenizer files), kept between nights
//   adapter.new/   the adapter being trained; it replaces adapter/ only once the engine has registered it
//   adapter.gguf   the converted adapter, removed at the end of every run
//   job.json       what the trainer is asked to do; result.json what it reports back; both removed at the end
//
// The trainer is run as `{python} {trainer} {job.json}`. It exits 0 after writing the adapter directory and the
// result file ({"base_model_dir": the base model's directory in the local model cache, or null}), and
// kMissingDependencies when the training stack cannot be imported.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "models/training.hpp"
#include "runtime/settings.hpp"

namespace orvanta::models {

namespace asio = boost::asio;

inline constexpr int kMissingDependencies = 3;

// Where the training environment is and what the trainer is handed.
struct TrainingSetup {
    std::filesystem::path python;   // runs the trainer and both converters
    std::filesystem::path trainer;  // the trainer program
    std::filesystem::path lora_convert_script;
    std::filesystem::path gguf_convert_script;
    std::chrono::seconds timeout{6 * 60 * 60};  // per child run; a run past it is killed
    Json settings;  // the LORA_* and FINETUNE_* values, by their setting names, as the job file carries them
};

// The setup that `settings` describe; an empty FINETUNE_PYTHON means the environment scripts/setup-training.sh
// creates, "training-env" under the Orvanta home.
TrainingSetup training_setup(const Settings& settings);

// Trains, converts and registers as described above, with the process's settings. Fails with
// EngineConnectionError "Training data is malformed" (before anything is written) when the training set is not a
// JSON object; otherwise, in this order of causes: EngineConnectionError "Fine-tuning dependencies not installed:
// {e}"; ModelError "Failed to register fine-tuned model '{model_name}': {e}" when the engine refuses the model;
// EngineConnectionError "Could not connect to the local inference engine"; EngineConnectionError "Fine-tuning
// failed: {e}" for everything else (unusable pairs, a trainer that fails, is killed or runs past the time-out, a
// converter that fails or is missing). Whatever happens, the earlier adapter stays unless the new one was registered,
// and adapter.gguf is gone afterwards. Cancelling the awaiting coroutine kills the child and cleans up the same way.
asio::awaitable<void> fine_tune(FineTuneJob job);
asio::awaitable<void> fine_tune(FineTuneJob job, TrainingSetup setup);

// `python` `LORA_CONVERT_SCRIPT` adapter_dir --outfile output_gguf --outtype f16 [--base base_model_dir]. Fails with
// std::runtime_error "LoRA adapter conversion failed (exit {code}):\n{last 2000 characters of its error output}".
asio::awaitable<void> convert_adapter_to_gguf(TrainingSetup setup, std::filesystem::path adapter_dir,
                                              std::filesystem::path output_gguf,
                                              std::optional<std::filesystem::path> base_model_dir);

// `python` `GGUF_CONVERT_SCRIPT` model_dir --outtype q4_k_m --outfile output_gguf, for a whole model directory. Fails
// with std::runtime_error "GGUF conversion failed (exit {code}):\n{error tail}".
asio::awaitable<void> convert_to_gguf(TrainingSetup setup, std::filesystem::path model_dir,
                                      std::filesystem::path output_gguf);

}  // namespace orvanta::models
