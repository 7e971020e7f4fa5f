#include "runtime/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace orvanta {
namespace {

Settings read(const std::map<std::string, std::string>& vars) {
    return read_settings(
        [&](const std::string& name) -> std::optional<std::string> {
            const auto found = vars.find(name);
            return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        "/opt/orvanta");
}

TEST(Settings, DefaultsWithoutVariables) {
    const Settings s = read({});
    EXPECT_EQ(s.web_host, "127.0.0.1");
    EXPECT_EQ(s.web_port, 5000);
    EXPECT_EQ(s.logs_dir, "/opt/orvanta/logs");
    EXPECT_EQ(s.gguf_convert_script, "/opt/orvanta/tools/convert_hf_to_gguf.py");
    EXPECT_EQ(s.ollama_base_url, "http://localhost:11434");
    EXPECT_DOUBLE_EQ(s.finetune_learning_rate, 2e-4);
    EXPECT_EQ(std::get<std::vector<std::string>>(s.lora_target_modules),
              (std::vector<std::string>{"q_proj", "k_proj", "v_proj", "o_proj"}));
    EXPECT_EQ(s.finetune_python, "") << "empty: the training environment under the Orvanta home";
    EXPECT_EQ(s.finetune_trainer, "/opt/orvanta/training/lora_train.py");
    EXPECT_EQ(s.finetune_timeout, 6 * 60 * 60);
}

TEST(Settings, ParsesValues) {
    const Settings s = read({{"WEB_PORT", "8080"},
                             {"LORA_DROPOUT", "0.1"},
                             {"LORA_TARGET_MODULES", " q_proj , ,v_proj"},
                             {"LOGS_DIR", ""},
                             {"FINETUNE_LEARNING_RATE", "1e-5"}});
    EXPECT_EQ(s.web_port, 8080);
    EXPECT_DOUBLE_EQ(s.lora_dropout, 0.1);
    EXPECT_DOUBLE_EQ(s.finetune_learning_rate, 1e-5);
    EXPECT_EQ(std::get<std::vector<std::string>>(s.lora_target_modules), (std::vector<std::string>{"q_proj", "v_proj"}));
    EXPECT_EQ(s.logs_dir, "/opt/orvanta/logs");
    EXPECT_EQ(std::get<std::string>(read({{"LORA_TARGET_MODULES", "all-linear"}}).lora_target_modules), "all-linear");
}

TEST(Settings, GradientCheckpointingOnlyForTrue) {
    for (const auto& [text, expected] :
         std::map<std::string, bool>{{"TRUE", true}, {"true", true}, {"1", false}, {"yes", false}}) {
        EXPECT_EQ(read({{"FINETUNE_GRADIENT_CHECKPOINTING", text}}).finetune_gradient_checkpointing, expected) << text;
    }
}

TEST(Settings, BadValueNamesTheVariable) {
    for (const auto& [name, text] : std::map<std::string, std::string>{{"WEB_PORT", "50o0"},
                                                                       {"LORA_R", ""},
                                                                       {"LORA_DROPOUT", "lots"},
                                                                       {"FINETUNE_EPOCHS", "1.5"},
                                                                       {"FINETUNE_TIMEOUT", "0"}}) {
        try {
            read({{name, text}});
            ADD_FAILURE() << name << " accepted " << text;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST(EnvFile, FillsOnlyUnsetVariables) {
    const auto file = std::filesystem::temp_directory_path() / ("orvanta-env-" + std::to_string(::getpid()));
    std::ofstream(file) << "# settings\n"
                           "ORVANTA_TEST_SET=from-file\n"
                           "export ORVANTA_TEST_NEW = \"quoted # not a comment\"\n"
                           "ORVANTA_TEST_SINGLE='a b'\n"
                           "ORVANTA_TEST_COMMENT=value # trailing\n"
                           "not an assignment\n";
    ::setenv("ORVANTA_TEST_SET", "from-env", 1);
    load_env_file(file);
    EXPECT_STREQ(std::getenv("ORVANTA_TEST_SET"), "from-env");
    EXPECT_STREQ(std::getenv("ORVANTA_TEST_NEW"), "quoted # not a comment");
    EXPECT_STREQ(std::getenv("ORVANTA_TEST_SINGLE"), "a b");
    EXPECT_STREQ(std::getenv("ORVANTA_TEST_COMMENT"), "value");
    load_env_file(file.string() + ".missing");  // no file, no error
    std::filesystem::remove(file);
}

TEST(LogFiles, RollOverAtMidnight) {
    const TimePoint before_midnight = [] {
        std::tm tm{};
        tm.tm_year = 2026 - 1900, tm.tm_mon = 0, tm.tm_mday = 1, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(900);
    }();
    const TimePoint after_midnight = before_midnight + std::chrono::milliseconds(200);
    EXPECT_EQ(log_file(before_midnight).filename(), "orvanta-2026-01-01.log");
    EXPECT_EQ(log_file(after_midnight).filename(), "orvanta-2026-01-02.log");
    EXPECT_EQ(signal_log_file(after_midnight).filename(), "orvanta-signals-2026-01-02.log");
    EXPECT_EQ(persona_log_file("p1", after_midnight).filename(), "orvanta-p1-2026-01-02.log");
}

TEST(Extensions, RouteToOneSense) {
    EXPECT_EQ(sense_of(".webm"), Sense::audio);
    EXPECT_EQ(sense_of(".JPG"), Sense::image);
    EXPECT_EQ(sense_of(".pdf"), Sense::document);
    EXPECT_EQ(sense_of(".mp4"), Sense::none);
    EXPECT_EQ(sense_of(""), Sense::none);
}

}  // namespace
}  // namespace orvanta
