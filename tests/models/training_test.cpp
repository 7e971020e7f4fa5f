// What grow relies on from fine-tuning: the base-model table and training pairs from a model's answer.
#include "models/training.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <ostream>

#include "support/case_name.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

using testing::PrintTo;

struct IdCase {
    const char* name;
    const char* ollama;
    std::optional<std::string> hugging_face;
};

class IdForTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdForTest, MapsTheBase) { EXPECT_EQ(models::id_for(GetParam().ollama), GetParam().hugging_face); }

INSTANTIATE_TEST_SUITE_P(
    Names, IdForTest,
    ::testing::Values(IdCase{"Exact", "mistral-nemo", "mistralai/Mistral-Nemo-Instruct-2407"},
                      IdCase{"QuantisedTag", "qwen2.5:7b-q4_k_m", "Qwen/Qwen2.5-7B-Instruct"},
                      IdCase{"OnlyTheLastSuffixIsDropped", "qwen2.5:7b-instruct-q4_K_M", std::nullopt},
                      IdCase{"Unknown", "tinyllama", std::nullopt}, IdCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
    const char* name;
    const char* answer;
    std::size_t pairs;
};

class TrainingSetTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TrainingSetTest, KeepsOnlyPairs) {
    testing::OllamaDouble engine(
        testing::OllamaScript{.rules = {testing::OllamaRule{.reply = testing::OllamaReply::text(GetParam().answer)}}});
    boost::asio::io_context io;
    const std::vector<Json> pairs = testing::run_coro(
        io, models::generate_training_set(Model{.name = "llama3", .url = engine.url()}, "I am Ada.", "- brief"));
    EXPECT_EQ(pairs.size(), GetParam().pairs);
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_NE(engine.requests()[0].body.find("## Behavioral Traits\\n\\nThese are the patterns"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TrainingSetTest,
    ::testing::Values(
        AnswerCase{"Pairs",
                   R"({"training_pairs": [{"trait_source": "t", "system": "s", "user": "u", "assistant": "a"}]})", 1},
        AnswerCase{"EmptyObject", "{}", 0}, AnswerCase{"PairsNotAList", R"({"training_pairs": "many"})", 0},
        AnswerCase{"NoJson", "I cannot do that.", 0},
        AnswerCase{"NonObjectItems", R"({"training_pairs": [1, "two", null]})", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrainingSet, UnreachableModelGivesNoPairs) {
    testing::RefusingPort refusing;
    boost::asio::io_context io;
    EXPECT_TRUE(testing::run_coro(io, models::generate_training_set(Model{.name = "llama3", .url = refusing.url()},
                                                                    "I am Ada.", "- brief"))
                    .empty());
}

}  // namespace
}  // namespace orvanta
