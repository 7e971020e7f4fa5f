#include "mind/living.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "mind/memory.hpp"
#include "runtime/worker.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

using testing::run_coro;

class LivingTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "thinker"}});
        worker = Worker::create(io.get_executor());
    }

    void TearDown() override {
        bus::clear();
        HomeTest::TearDown();
    }

    // A Living whose cognitive functions record which pulse they were handed.
    std::shared_ptr<Living> living_with(Cognition cognition = {}) {
        return make_living(persona, worker, std::make_shared<Memory>(persona, Catalogue{}, Catalogue{}),
                           std::move(cognition));
    }

    static std::vector<std::string> names(const Living& living) {
        std::vector<std::string> listed;
        for (const MindStep& entry : living.mind) {
            listed.push_back(entry.name);
        }
        return listed;
    }

    // Delivers everything dispatched so far.
    void deliver() {
        io.restart();
        run_loop(io);
    }

    boost::asio::io_context io;
    std::shared_ptr<Persona> persona;
    std::shared_ptr<Worker> worker;
};

TEST_F(LivingTest, EachPhaseBuildsItsOwnCycle) {
    auto living = living_with();
    EXPECT_FALSE(living->pulse->phase().has_value());
    EXPECT_TRUE(living->mind.empty());

    living->phase(Phase::MORNING);
    EXPECT_EQ(names(*living), (std::vector<std::string>{"realize", "recognize", "learn", "decide"}));
    EXPECT_EQ(living->pulse->phase(), Phase::MORNING);

    living->phase(Phase::DAY);
    EXPECT_EQ(names(*living), (std::vector<std::string>{"realize", "recognize", "learn", "decide", "reflect"}));

    living->phase(Phase::NIGHT);
    EXPECT_EQ(names(*living), (std::vector<std::string>{"consolidate", "archive"}));
    EXPECT_EQ(living->pulse->phase(), Phase::NIGHT);
    EXPECT_EQ(phase_text(Phase::NIGHT), "night");
}

TEST_F(LivingTest, ThePhaseAgainChangesNothingAndANewPhaseEmptiesTheFeltStream) {
    auto living = living_with();
    living->phase(Phase::DAY);
    bus::broadcast("Read", {{"persona", persona}});
    deliver();
    ASSERT_EQ(living->pulse->signals().size(), 1u);

    living->phase(Phase::DAY);
    EXPECT_EQ(living->pulse->signals().size(), 1u);
    EXPECT_EQ(living->mind.size(), 5u);
    EXPECT_EQ(living->pulse->phase(), Phase::DAY);

    living->phase(Phase::NIGHT);
    EXPECT_TRUE(living->pulse->signals().empty());
}

asio::awaitable<Thought> note_pulse(std::shared_ptr<std::vector<Pulse*>> seen, Pulse* pulse) {
    seen->push_back(pulse);
    co_return Json::array();
}

TEST_F(LivingTest, StepsReadTheLivingWhenTheyRunAndUnboundFunctionsYieldNull) {
    auto seen = std::make_shared<std::vector<Pulse*>>();
    Cognition cognition;
    cognition.consolidate = [seen](Living& living) { return note_pulse(seen, living.pulse.get()); };
    auto living = living_with(std::move(cognition));
    living->phase(Phase::NIGHT);

    // The night swaps in a fresh pulse after the mind was built; the step must use it.
    auto fresh = std::make_shared<Pulse>(worker, persona, false);
    living->pulse = fresh;
    const Thought consolidated = run_coro(io, living->mind[0].step());
    EXPECT_EQ(consolidated, Json::array());
    EXPECT_EQ(*seen, (std::vector<Pulse*>{fresh.get()}));

    const Thought archived = run_coro(io, living->mind[1].step());
    EXPECT_TRUE(archived.is_null());
}

TEST_F(LivingTest, TheFeltStreamHoldsOnlySignalsAboutThisPersona) {
    auto pulse = std::make_shared<Pulse>(worker, persona);
    auto isolated = std::make_shared<Pulse>(worker, persona, false);
    auto same_id = std::make_shared<Persona>(*persona);  // another instance of the same persona
    auto other = std::make_shared<Persona>(Persona{.name = "Bea", .thinking = Model{.name = "m"}});

    bus::broadcast("mine", {{"persona", persona}});
    bus::share("mine too", {{"persona", same_id}});
    bus::broadcast("someone else's", {{"persona", other}});
    bus::broadcast("nobody's");
    bus::broadcast("an id is not a persona", {{"persona", persona->id}});
    bus::dispatch(brain::tick("realize", persona));
    deliver();

    std::vector<std::string> titles;
    for (const SignalPtr& signal : pulse->signals()) {
        titles.push_back(signal->title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"mine", "mine too", "realize"}));
    EXPECT_TRUE(isolated->signals().empty());

    pulse->dispose();
    bus::broadcast("after dispose", {{"persona", persona}});
    deliver();
    EXPECT_EQ(pulse->signals().size(), 3u);
}

TEST_F(LivingTest, VoicesTakeTheirModelsFromTheSharedRecord) {
    persona->eye = Model{.name = "seer", .provider = "openai"};
    Teacher teacher(persona);
    Researcher researcher(persona);
    Mouth mouth(persona);
    Eye eye(persona);
    Artist artist(persona);
    Ear ear(persona);
    Ego ego(persona, [] { return character::Surroundings{}; });

    EXPECT_EQ(teacher.model()->name, "thinker");
    EXPECT_EQ(researcher.model()->name, "thinker");
    EXPECT_FALSE(mouth.model().has_value());
    EXPECT_FALSE(artist.model().has_value());
    EXPECT_FALSE(ear.model().has_value());
    EXPECT_EQ(eye.model()->name, "seer");
    EXPECT_EQ(ego.model()->name, "thinker");

    // A model given later on the shared record is the one the voice answers with.
    persona->teacher = Model{.name = "tutor"};
    persona->mouth = Model{.name = "speaker"};
    EXPECT_EQ(teacher.model()->name, "tutor");
    EXPECT_EQ(mouth.model()->name, "speaker");

    for (Voice* voice : std::vector<Voice*>{&teacher, &researcher, &mouth, &eye, &artist, &ear}) {
        ASSERT_EQ(voice->identity().size(), 1u);
        EXPECT_EQ(voice->identity()[0].role, "system");
        EXPECT_FALSE(voice->identity()[0].content.get<std::string>().empty());
    }
    EXPECT_EQ(teacher.identity()[0].content, character::as_teacher(*persona));
}

TEST_F(LivingTest, TheEgoIdentityStaysTheSameUntilTransform) {
    auto compositions = std::make_shared<int>(0);
    Ego ego(persona, [compositions] {
        ++*compositions;
        return character::Surroundings{
            .tools = {character::Capability{.name = "tool" + std::to_string(*compositions), .instruction = "x"}}};
    });

    const std::vector<Prompt> first = ego.identity();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_TRUE(first[0].cache_point);
    // The persona's own files change during the day; the prefix must not.
    testing::spit(paths::home(persona->id) / "traits.md", "- likes tea\n");
    persona->name = "Adele";
    const std::vector<Prompt> again = ego.identity();
    EXPECT_EQ(*compositions, 1);
    ASSERT_EQ(again.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(again[i].content, first[i].content);
    }

    ego.transform();
    const std::vector<Prompt> renewed = ego.identity();
    EXPECT_EQ(*compositions, 2);
    EXPECT_NE(renewed[0].content, first[0].content);
    EXPECT_NE(renewed[0].content.get<std::string>().find("Adele"), std::string::npos);
}

TEST_F(LivingTest, ModelFaultsNameTheProviderOrNothing) {
    struct Case {
        std::optional<Model> model;
        Json provider;
        Json url;
        Json name;
    };
    const std::vector<Case> cases = {
        {Model{.name = "claude", .provider = "anthropic", .url = "https://x"}, "anthropic", "https://x", "claude"},
        {Model{.name = "qwen"}, "ollama", nullptr, "qwen"},
        {std::nullopt, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const SignalPtr fault = brain::model_fault("learn", persona, c.model, "down", nullptr);
        SCOPED_TRACE(fault->details.storage().dump());
        EXPECT_EQ(fault->kind, Kind::BrainFault);
        EXPECT_EQ(fault->title, "learn");
        EXPECT_EQ(fault->about<Persona>(), persona);
        EXPECT_EQ(fault->details.find("provider")->json(), c.provider);
        EXPECT_EQ(fault->details.find("url")->json(), c.url);
        EXPECT_EQ(fault->details.find("model_name")->json(), c.name);
        EXPECT_EQ(fault->details.find("details")->json(), Json::object());
    }
}

TEST_F(LivingTest, ParseFaultsCarryAtMostTwoHundredCharactersOfRaw) {
    std::string raw;
    for (int i = 0; i < 150; ++i) {
        raw += "\xC3\xA9";  // é: two bytes, one character
    }
    raw += std::string(100, 'x');
    const SignalPtr fault = brain::parse_fault("recognize", persona, "hint", "error", raw);
    const std::string kept = fault->details.find("raw")->json().get<std::string>();
    EXPECT_EQ(kept, raw.substr(0, 300 + 50));
    EXPECT_EQ(fault->details.find("kind")->json(), "parse");

    const SignalPtr shorter = brain::parse_fault("recognize", persona, "hint", "error", "{oops");
    EXPECT_EQ(shorter->details.find("raw")->json(), "{oops");
}

TEST_F(LivingTest, TocksCarryOnlyWhatTheFunctionSays) {
    const SignalPtr plain = brain::tock("realize", persona);
    EXPECT_EQ(plain->kind, Kind::Tock);
    EXPECT_EQ(plain->details.size(), 1u);
    const SignalPtr decided = brain::tock("decide", persona, "skipped", "greeting");
    EXPECT_EQ(decided->details.find("branch")->json(), "skipped");
    EXPECT_EQ(decided->details.find("intention")->json(), "greeting");
    EXPECT_TRUE(is_a(brain::tick("realize", persona)->kind, Kind::Plan));
    EXPECT_TRUE(is_a(decided->kind, Kind::Event));
}

}  // namespace
}  // namespace orvanta
