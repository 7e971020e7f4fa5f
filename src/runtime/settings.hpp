#pragma once
// Settings: environment variables read once at start, optionally filled from
// the ".env" file in the installation root (the environment wins). Also the
// log file names and the extension sets that route attachments to a sense.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/time.hpp"

namespace orvanta {

// A setting whose text does not parse; start-up stops with this message.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::string web_host = "127.0.0.1";
    int web_port = 5000;
    std::filesystem::path logs_dir;
    std::filesystem::path gguf_convert_script;
    std::filesystem::path lora_convert_script;

    std::string ollama_base_url = "http://localhost:11434";
    std::string anthropic_base_url = "https://api.anthropic.com";
    std::string openai_base_url = "https://api.openai.com/v1";
    std::string gemini_base_url = "https://generativelanguage.googleapis.com";
    std::string xai_base_url = "https://api.x.ai/v1";
    // Where the Telegram Bot API is reached (a local Bot API server, or a test double).
    std::string telegram_base_url = "https://api.telegram.org";
    // The hosts of the free web-search sources (a test points them at doubles).
    std::string search_duck_duck_go_url = "https://html.duckduckgo.com";
    std::string search_wikipedia_url = "https://en.wikipedia.org";
    std::string search_yahoo_finance_url = "https://query1.finance.yahoo.com";
    // Discord's REST API (version 10) and its gateway; an empty gateway address means the one the REST API names.
    std::string discord_base_url = "https://discord.com/api/v10";
    std::string discord_gateway_url;
    // A model call fails when its connection stays silent this long (seconds), and when its answer grows past
    // this many bytes: an engine that hangs or runs away is a fault, never a persona silent for good.
    int model_read_timeout = 300;
    int model_answer_limit = 8 * 1024 * 1024;
    // How long a screen capture waits for the desktop portal's answer (seconds): the person may be asked first.
    int screenshot_portal_timeout = 60;

    int lora_r = 8;
    int lora_alpha = 16;
    double lora_dropout = 0.05;
    // The text "all-linear", or a list of module names.
    std::variant<std::string, std::vector<std::string>> lora_target_modules =
        std::vector<std::string>{"q_proj", "k_proj", "v_proj", "o_proj"};
    int finetune_max_length = 512;
    int finetune_batch_size = 2;
    int finetune_grad_accum = 4;
    int finetune_epochs = 1;
    double finetune_learning_rate = 2e-4;
    bool finetune_gradient_checkpointing = false;
    // The training environment: the interpreter that runs the trainer and the converters (empty: the environment
    // scripts/setup-training.sh creates under the Orvanta home), the trainer program, and how long one trainer or
    // converter run may take before it is killed (seconds).
    std::filesystem::path finetune_python;
    std::filesystem::path finetune_trainer;
    int finetune_timeout = 6 * 60 * 60;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Settings from `env`, with defaults relative to the installation `root`.
// Throws SettingsError naming the variable when a value does not parse.
Settings read_settings(const EnvLookup& env, const std::filesystem::path& root);

// Loads KEY=VALUE lines of `file` into the process environment without
// replacing variables that are already set. A missing file is no error.
void load_env_file(const std::filesystem::path& file);

// The directory holding the program's data, tools and settings file.
std::filesystem::path installation_root();

// The process's settings: on first use the installation's ".env" is loaded and
// the environment read. Throws SettingsError on a bad value.
const Settings& settings();

// Daily log files, named by the local date at the moment of asking.
std::filesystem::path log_file(TimePoint at = now());
std::filesystem::path signal_log_file(TimePoint at = now());
std::filesystem::path persona_log_file(std::string_view persona_id, TimePoint at = now());

inline constexpr std::array<std::string_view, 5> IMAGE_EXTENSIONS{".gif", ".jpg", ".png", ".jpeg", ".webp"};
inline constexpr std::array<std::string_view, 9> AUDIO_EXTENSIONS{".aac", ".m4a", ".mp3", ".oga", ".ogg",
                                                                  ".wav", ".flac", ".opus", ".webm"};
inline constexpr std::array<std::string_view, 5> DOCUMENT_EXTENSIONS{".md", ".csv", ".pdf", ".txt", ".json"};

enum class Sense { none, image, audio, document };
// The sense that perceives a file with this extension (any case, leading dot included).
Sense sense_of(std::string_view extension);

}  // namespace orvanta
