#include "runtime/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "runtime/text.hpp"
#include "runtime/time.hpp"

namespace orvanta {
namespace {

int parse_int(const std::string& name, const std::string& text) {
    const std::string_view value = trim(text);
    int result = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        throw SettingsError(fmt::format("Invalid setting {}: '{}' is not an integer", name, text));
    }
    return result;
}

double parse_decimal(const std::string& name, const std::string& text) {
    const std::string value(trim(text));
    char* end = nullptr;
    const double result = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size()) {
        throw SettingsError(fmt::format("Invalid setting {}: '{}' is not a number", name, text));
    }
    return result;
}

std::variant<std::string, std::vector<std::string>> parse_modules(const std::string& text) {
    if (text == "all-linear") {
        return text;
    }
    std::vector<std::string> modules;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        const std::string_view piece = trim(std::string_view(text).substr(begin, comma - begin));
        if (!piece.empty()) {
            modules.emplace_back(piece);
        }
        begin = comma + 1;
    }
    return modules;
}

// The value of one line's right-hand side: quotes removed, or for unquoted
// values a trailing " #" comment removed.
std::string env_value(std::string_view raw) {
    raw = trim(raw);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'')) {
        const char quote = raw.front();
        const std::size_t close = raw.find(quote, 1);
        if (close != std::string_view::npos) {
            std::string value(raw.substr(1, close - 1));
            if (quote == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (value[i] == '\\' && i + 1 < value.size()) {
                        const char next = value[++i];
                        unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next;
                    } else {
                        unescaped += value[i];
                    }
                }
                return unescaped;
            }
            return value;
        }
    }
    if (const std::size_t comment = raw.find(" #"); comment != std::string_view::npos) {
        raw = trim(raw.substr(0, comment));
    }
    return std::string(raw);
}

std::filesystem::path logs_dir() { return settings().logs_dir; }

}  // namespace

Settings read_settings(const EnvLookup& env, const std::filesystem::path& root) {
    Settings s;
    const auto text = [&](const char* name, std::string& field) {
        if (auto value = env(name)) {
            field = *value;
        }
    };
    const auto integer = [&](const char* name, int& field) {
        if (auto value = env(name)) {
            field = parse_int(name, *value);
        }
    };
    const auto decimal = [&](const char* name, double& field) {
        if (auto value = env(name)) {
            field = parse_decimal(name, *value);
        }
    };
    const auto path = [&](const char* name, std::filesystem::path& field, std::filesystem::path fallback) {
        const auto value = env(name);
        field = value && !value->empty() ? std::filesystem::path(*value) : std::move(fallback);
    };

    text("WEB_HOST", s.web_host);
    integer("WEB_PORT", s.web_port);
    path("LOGS_DIR", s.logs_dir, root / "logs");
    path("GGUF_CONVERT_SCRIPT", s.gguf_convert_script, root / "tools" / "convert_hf_to_gguf.py");
    path("LORA_CONVERT_SCRIPT", s.lora_convert_script, root / "tools" / "convert_lora_to_gguf.py");
    text("OLLAMA_BASE_URL", s.ollama_base_url);
    text("ANTHROPIC_BASE_URL", s.anthropic_base_url);
    text("OPENAI_BASE_URL", s.openai_base_url);
    text("GEMINI_BASE_URL", s.gemini_base_url);
    text("XAI_BASE_URL", s.xai_base_url);
    text("TELEGRAM_BASE_URL", s.telegram_base_url);
    text("SEARCH_DUCK_DUCK_GO_URL", s.search_duck_duck_go_url);
    text("SEARCH_WIKIPEDIA_URL", s.search_wikipedia_url);
    text("SEARCH_YAHOO_FINANCE_URL", s.search_yahoo_finance_url);
    text("DISCORD_BASE_URL", s.discord_base_url);
    text("DISCORD_GATEWAY_URL", s.discord_gateway_url);
    integer("MODEL_READ_TIMEOUT", s.model_read_timeout);
    integer("MODEL_ANSWER_LIMIT", s.model_answer_limit);
    integer("SCREENSHOT_PORTAL_TIMEOUT", s.screenshot_portal_timeout);
    integer("LORA_R", s.lora_r);
    integer("LORA_ALPHA", s.lora_alpha);
    decimal("LORA_DROPOUT", s.lora_dropout);
    if (auto value = env("LORA_TARGET_MODULES")) {
        s.lora_target_modules = parse_modules(*value);
    }
    integer("FINETUNE_MAX_LENGTH", s.finetune_max_length);
    integer("FINETUNE_BATCH_SIZE", s.finetune_batch_size);
    integer("FINETUNE_GRAD_ACCUM", s.finetune_grad_accum);
    integer("FINETUNE_EPOCHS", s.finetune_epochs);
    decimal("FINETUNE_LEARNING_RATE", s.finetune_learning_rate);
    if (auto value = env("FINETUNE_GRADIENT_CHECKPOINTING")) {
        s.finetune_gradient_checkpointing = lower(*value) == "true";
    }
    path("FINETUNE_PYTHON", s.finetune_python, {});
    path("FINETUNE_TRAINER", s.finetune_trainer, root / "training" / "lora_train.py");
    integer("FINETUNE_TIMEOUT", s.finetune_timeout);
    if (s.finetune_timeout <= 0) {
        throw SettingsError(fmt::format("Invalid setting FINETUNE_TIMEOUT: '{}' is not a positive number of seconds",
                                        s.finetune_timeout));
    }
    return s;
}

void load_env_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view view = trim(line);
        if (view.empty() || view.front() == '#') {
            continue;
        }
        if (view.starts_with("export ")) {
            view = trim(view.substr(7));
        }
        const std::size_t equals = view.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string key(trim(view.substr(0, equals)));
        if (key.empty()) {
            continue;
        }
        ::setenv(key.c_str(), env_value(view.substr(equals + 1)).c_str(), 0);
    }
}

std::filesystem::path installation_root() { return ORVANTA_ROOT_DIR; }

const Settings& settings() {
    static const Settings loaded = [] {
        load_env_file(installation_root() / ".env");
        return read_settings(
            [](const std::string& name) -> std::optional<std::string> {
                const char* value = std::getenv(name.c_str());
                return value ? std::optional<std::string>(value) : std::nullopt;
            },
            installation_root());
    }();
    return loaded;
}

std::filesystem::path log_file(TimePoint at) { return logs_dir() / fmt::format("orvanta-{}.log", date_stamp(at)); }

std::filesystem::path signal_log_file(TimePoint at) {
    return logs_dir() / fmt::format("orvanta-signals-{}.log", date_stamp(at));
}

std::filesystem::path persona_log_file(std::string_view persona_id, TimePoint at) {
    return logs_dir() / fmt::format("orvanta-{}-{}.log", persona_id, date_stamp(at));
}

Sense sense_of(std::string_view extension) {
    const std::string ext = lower(extension);
    const auto in = [&](const auto& set) { return std::find(set.begin(), set.end(), ext) != set.end(); };
    if (in(IMAGE_EXTENSIONS)) {
        return Sense::image;
    }
    if (in(AUDIO_EXTENSIONS)) {
        return Sense::audio;
    }
    if (in(DOCUMENT_EXTENSIONS)) {
        return Sense::document;
    }
    return Sense::none;
}

}  // namespace orvanta
