#include "models/fine_tune.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "home/paths.hpp"
#include "models/adapter.hpp"
#include "models/ollama.hpp"
#include "platform/atomic_file.hpp"
#include "platform/os.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::models {

namespace {

namespace fs = std::filesystem;

// How much of a failed child's error output its failure quotes, in characters.
constexpr std::size_t kErrorTail = 2000;

// The training environment or its stack is not there.
class MissingDependencies : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The last `count` characters of a child's error output, as valid UTF-8.
std::string error_tail(std::string_view output) {
    const std::string text = with_replacement_characters(output);
    std::size_t start = text.size();
    for (std::size_t characters = 0; start > 0 && characters < kErrorTail;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    return text.substr(start);
}

// The last non-blank line of a child's error output: where a Python program says what stopped it.
std::string last_line(std::string_view output) {
    const std::string text(trim(with_replacement_characters(output)));
    const std::size_t newline = text.rfind('\n');
    return std::string(trim(newline == std::string::npos ? text : text.substr(newline + 1)));
}

// A text member of a pair: the empty text when it is missing, a failure when it is anything but text.
std::string pair_text(const Json& pair, const char* field, std::size_t number) {
    const auto found = pair.find(field);
    if (found == pair.end() || found->is_null()) {
        return "";
    }
    if (!found->is_string()) {
        throw std::runtime_error(fmt::format("training pair {} has a '{}' that is not text", number, field));
    }
    return found->get<std::string>();
}

// The pairs a trainer can take, each with its three texts. Text that is not a JSON object is malformed; pairs the
// trainer would fail on are refused here, before hours of work begin.
std::vector<Json> training_pairs(std::string_view training_set) {
    const std::optional<Json> parsed = parse_foreign_json(training_set);
    if (!parsed || !parsed->is_object()) {
        throw EngineConnectionError("Training data is malformed");
    }
    const auto listed = parsed->find("training_pairs");
    if (listed != parsed->end() && !listed->is_null() && !listed->is_array()) {
        throw std::runtime_error("'training_pairs' is not a list");
    }
    std::vector<Json> pairs;
    if (listed != parsed->end() && listed->is_array()) {
        for (const Json& pair : *listed) {
            const std::size_t number = pairs.size() + 1;
            if (!pair.is_object()) {
                throw std::runtime_error(fmt::format("training pair {} is not an object", number));
            }
            Json usable{{"system", pair_text(pair, "system", number)},
                        {"user", pair_text(pair, "user", number)},
                        {"assistant", pair_text(pair, "assistant", number)}};
            if (const auto source = pair.find("trait_source"); source != pair.end() && source->is_string()) {
                usable["trait_source"] = *source;
            }
            pairs.push_back(std::move(usable));
        }
    }
    if (pairs.empty()) {
        throw std::runtime_error("there are no training pairs");
    }
    return pairs;
}

// Holds a persona's working files for one run: a second run for her while one is under way (a sleep asked for from
// the dashboard during the nightly one) would clear and swap the files the first is using.
class Claim {
public:
    explicit Claim(std::string persona_id) : persona_id_(std::move(persona_id)) {
        const std::lock_guard lock(mutex_);
        if (!claimed_.insert(persona_id_).second) {
            throw std::runtime_error("another fine-tune of this persona is under way");
        }
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        const std::lock_guard lock(mutex_);
        claimed_.erase(persona_id_);
    }

private:
    std::string persona_id_;
    static inline std::mutex mutex_;
    static inline std::set<std::string> claimed_;
};

// One persona's working files for one run (see the header). Leftovers of a run the daemon did not see to its end are
// cleared first; an adapter caught in the middle of its swap is put back.
class Workspace {
public:
    explicit Workspace(std::string_view persona_id)
        : dir(paths::fine_tune(persona_id)),
          adapter(paths::lora_adapter(persona_id)),
          fresh(dir / "adapter.new"),
          gguf(dir / "adapter.gguf"),
          job(dir / "job.json"),
          result(dir / "result.json"),
          retired_(dir / "adapter.old") {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        if (fs::exists(retired_) && !fs::exists(adapter)) {
            fs::rename(retired_, adapter);
        }
        fs::remove_all(retired_);
        clear();
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() { clear(); }

    // The new adapter takes the place of the old one, which is kept until the new one is in place.
    void adopt_new_adapter() {
        if (fs::exists(adapter)) {
            fs::rename(adapter, retired_);
        }
        std::error_code code;
        fs::rename(fresh, adapter, code);
        if (code) {
            std::error_code ignored;
            fs::rename(retired_, adapter, ignored);
            throw fs::filesystem_error("cannot put the new adapter in place", fresh, adapter, code);
        }
        fs::remove_all(retired_);
    }

    const fs::path dir;
    const fs::path adapter;
    const fs::path fresh;
    const fs::path gguf;
    const fs::path job;
    const fs::path result;

private:
    void clear() noexcept {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        for (const fs::path& file : {gguf, job, result}) {
            fs::remove(file, ignored);
        }
    }

    const fs::path retired_;
};

// Runs `argv` to its end, killing it (and what it started) once `limit` has passed. A failure to run it surfaces at
// once, not when the time is up.
asio::awaitable<os::ProgramResult> run_within(std::vector<std::string> argv, std::chrono::seconds limit,
                                              std::string what) {
    namespace experimental = asio::experimental;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto program = asio::co_spawn(executor, os::run_program(std::move(argv)), asio::deferred);
    auto expiry = timer.async_wait(asio::deferred);
    auto [order, failure, result, expired] =
        co_await experimental::make_parallel_group(std::move(program), std::move(expiry))
            .async_wait(experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return std::move(result);
    }
    if (expired) {
        throw boost::system::system_error(expired);  // the wait itself was cancelled: so was this run
    }
    throw std::runtime_error(fmt::format("{} did not finish within FINETUNE_TIMEOUT ({} s)", what, limit.count()));
}

MissingDependencies no_environment(const fs::path& python, const std::string& why) {
    return MissingDependencies(
        fmt::format("no training environment at {} ({}); scripts/setup-training.sh creates it", python.string(), why));
}

// The interpreter must be there before the trainer is started: a path is checked here, a bare name when it is
// looked up on the search path.
void require_environment(const fs::path& python) {
    if (!python.has_parent_path()) {
        return;
    }
    std::error_code code;
    if (!fs::is_regular_file(python, code)) {
        throw no_environment(python, code ? code.message() : "not a program");
    }
}

// The trainer's part: the adapter in `work.fresh`, and the base model's directory it found in the local model cache.
asio::awaitable<std::optional<fs::path>> train(const TrainingSetup& setup, const Workspace& work) {
    os::ProgramResult ended;
    try {
        std::vector<std::string> argv{setup.python.string(), setup.trainer.string(), work.job.string()};
        ended = co_await run_within(std::move(argv), setup.timeout, "the trainer");
    } catch (const std::system_error& e) {
        throw no_environment(setup.python, e.code().message());
    }
    if (ended.exit_code == kMissingDependencies) {
        const std::string reason = last_line(ended.err);
        throw MissingDependencies(reason.empty() ? "the training stack cannot be imported" : reason);
    }
    if (ended.exit_code < 0) {
        throw std::runtime_error(fmt::format("the trainer was killed by signal {}", -ended.exit_code));
    }
    if (ended.exit_code != 0) {
        throw std::runtime_error(
            fmt::format("the trainer failed (exit {}):\n{}", ended.exit_code, error_tail(ended.err)));
    }
    const std::optional<std::string> text = paths::read_file(work.result);
    const std::optional<Json> result = text ? parse_foreign_json(*text) : std::nullopt;
    if (!result || !result->is_object() || !fs::is_directory(work.fresh)) {
        throw std::runtime_error("the trainer ended without leaving an adapter and its result");
    }
    const auto base = result->find("base_model_dir");
    if (base != result->end() && base->is_string() && !base->get<std::string>().empty()) {
        co_return fs::path(base->get<std::string>());
    }
    co_return std::nullopt;
}

void require_script(const fs::path& script, std::string_view what) {
    std::error_code code;
    if (!fs::is_regular_file(script, code)) {
        throw std::runtime_error(fmt::format("{} not found: {}", what, script.string()));
    }
}

constexpr std::string_view kLoraConverter = "LoRA adapter converter";
constexpr std::string_view kModelConverter = "GGUF converter";

// Runs one converter; a non-zero exit fails with "{failure} (exit {code}):\n{error tail}".
asio::awaitable<void> convert(const TrainingSetup& setup, std::vector<std::string> arguments,
                              std::string_view failure) {
    std::vector<std::string> argv{setup.python.string()};
    argv.insert(argv.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    const os::ProgramResult ended = co_await run_within(std::move(argv), setup.timeout, "the converter");
    if (ended.exit_code != 0) {
        throw std::runtime_error(fmt::format("{} (exit {}):\n{}", failure, ended.exit_code, error_tail(ended.err)));
    }
}

asio::awaitable<void> register_adapter(const FineTuneJob& job, const fs::path& gguf) {
    Json request{{"model", job.model_name},
                 {"from", job.base_model},
                 {"adapters", {{"path", gguf.string()}}},
                 {"stream", false}};
    co_await ollama::post(job.url, "/api/create", std::move(request));
}

// Everything between the validated pairs and the clean-up: train, convert, register, swap.
asio::awaitable<void> run(FineTuneJob job, TrainingSetup setup, std::vector<Json> pairs) {
    require_environment(setup.python);
    require_script(setup.trainer, "trainer");
    require_script(setup.lora_convert_script, kLoraConverter);  // before hours of training, not after
    const Claim claim(job.persona_id);
    Workspace work(job.persona_id);
    logger::info("Fine-tuning model", {{"url", job.url}, {"model", job.base_model}, {"pairs", pairs.size()}});

    const Json order{{"hf_model_id", job.hf_model_id},
                     {"training_pairs", std::move(pairs)},
                     {"adapter_dir", work.fresh.string()},
                     {"result_file", work.result.string()},
                     {"settings", setup.settings}};
    write_file_atomic(work.job, to_pretty(order), 0600);

    const std::optional<fs::path> base = co_await train(setup, work);
    co_await convert_adapter_to_gguf(setup, work.fresh, work.gguf, base);
    co_await register_adapter(job, work.gguf);
    work.adopt_new_adapter();
    logger::info("Fine-tuned model", {{"url", job.url}, {"model", job.model_name}});
}

// A failure of the run as the caller is told it, in the order its causes are told apart.
[[noreturn]] void raise_as_fine_tune_failure(const std::exception_ptr& failure, const std::string& model_name) {
    try {
        std::rethrow_exception(failure);
    } catch (const MissingDependencies& e) {
        throw EngineConnectionError(fmt::format("Fine-tuning dependencies not installed: {}", e.what()));
    } catch (const OllamaError& e) {
        throw ModelError(fmt::format("Failed to register fine-tuned model '{}': {}", model_name, e.what()));
    } catch (const TransportError&) {
        throw EngineConnectionError("Could not connect to the local inference engine");
    } catch (const std::exception& e) {
        throw EngineConnectionError(fmt::format("Fine-tuning failed: {}", e.what()));
    } catch (...) {
        throw EngineConnectionError("Fine-tuning failed: unknown failure");
    }
}

fs::path training_python(const Settings& settings) {
    if (!settings.finetune_python.empty()) {
        return settings.finetune_python;
    }
#if defined(_WIN32)
    return paths::orvanta_home() / "training-env" / "Scripts" / "python.exe";
#else
    return paths::orvanta_home() / "training-env" / "bin" / "python3";
#endif
}

Json target_modules(const Settings& settings) {
    return std::visit([](const auto& modules) { return Json(modules); }, settings.lora_target_modules);
}

}  // namespace

TrainingSetup training_setup(const Settings& settings) {
    return TrainingSetup{
        .python = training_python(settings),
        .trainer = settings.finetune_trainer,
        .lora_convert_script = settings.lora_convert_script,
        .gguf_convert_script = settings.gguf_convert_script,
        .timeout = std::chrono::seconds(settings.finetune_timeout),
        .settings = Json{{"LORA_R", settings.lora_r},
                         {"LORA_ALPHA", settings.lora_alpha},
                         {"LORA_DROPOUT", settings.lora_dropout},
                         {"LORA_TARGET_MODULES", target_modules(settings)},
                         {"FINETUNE_MAX_LENGTH", settings.finetune_max_length},
                         {"FINETUNE_BATCH_SIZE", settings.finetune_batch_size},
                         {"FINETUNE_GRAD_ACCUM", settings.finetune_grad_accum},
                         {"FINETUNE_EPOCHS", settings.finetune_epochs},
                         {"FINETUNE_LEARNING_RATE", settings.finetune_learning_rate},
                         {"FINETUNE_GRADIENT_CHECKPOINTING", settings.finetune_gradient_checkpointing}},
    };
}

asio::awaitable<void> fine_tune(FineTuneJob job) { return fine_tune(std::move(job), training_setup(settings())); }

asio::awaitable<void> fine_tune(FineTuneJob job, TrainingSetup setup) {
    std::exception_ptr failure;
    try {
        std::vector<Json> pairs = training_pairs(job.training_set);
        co_await run(job, std::move(setup), std::move(pairs));
    } catch (const EngineConnectionError&) {
        throw;  // the malformed training set, told as it is
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        raise_as_fine_tune_failure(failure, job.model_name);
    }
}

asio::awaitable<void> convert_adapter_to_gguf(TrainingSetup setup, fs::path adapter_dir, fs::path output_gguf,
                                              std::optional<fs::path> base_model_dir) {
    require_script(setup.lora_convert_script, kLoraConverter);
    std::vector<std::string> arguments{setup.lora_convert_script.string(),
                                       adapter_dir.string(),
                                       "--outfile",
                                       output_gguf.string(),
                                       "--outtype",
                                       "f16"};
    if (base_model_dir) {
        arguments.insert(arguments.end(), {"--base", base_model_dir->string()});
    }
    co_await convert(setup, std::move(arguments), "LoRA adapter conversion failed");
    if (!fs::is_regular_file(output_gguf)) {
        throw std::runtime_error(fmt::format("LoRA adapter conversion wrote no {}", output_gguf.string()));
    }
}

asio::awaitable<void> convert_to_gguf(TrainingSetup setup, fs::path model_dir, fs::path output_gguf) {
    require_script(setup.gguf_convert_script, kModelConverter);
    std::vector<std::string> arguments{setup.gguf_convert_script.string(),
                                       model_dir.string(),
                                       "--outtype",
                                       "q4_k_m",
                                       "--outfile",
                                       output_gguf.string()};
    co_await convert(setup, std::move(arguments), "GGUF conversion failed");
}

}  // namespace orvanta::models
