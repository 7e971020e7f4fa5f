#include "home/keyed_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using testing::FileSizeLimit;
using ::testing::HasSubstr;
using testing::HomeTest;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::tree;
namespace fs = std::filesystem;

constexpr const char* kId = "9a4e2b61-7c3d-4f0e-b5a8-1d6c9e2f7b34";
const std::string kMind = std::string("mind:") + kId;

// Hashes computed independently: SHA-256 of the one-line text (", " and ": " separators, keys sorted).
struct HashCase {
    std::string name;
    Json content;
    std::string line;
    std::string hash;
    friend void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }
};

class ContentHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(ContentHash, IsTheSha256OfTheSortedOneLineText) {
    EXPECT_EQ(store::sorted_line(GetParam().content), GetParam().line);
    EXPECT_EQ(store::content_hash(GetParam().content), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(
    Home, ContentHash,
    ::testing::Values(
        HashCase{"Empty", Json::array(), "[]", "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
        HashCase{"SortedAndEscaped",
                 Json::array({Json{
                     {"b", 1}, {"a", "é"}, {"c", Json{{"z", Json::array({1, 2.5, nullptr, true})}, {"y", "😀"}}}}}),
                 "[{\"a\": \"\\u00e9\", \"b\": 1, \"c\": {\"y\": \"\\ud83d\\ude00\", \"z\": [1, 2.5, null, true]}}]",
                 "d9155a925c423c40bb7af7d9e362fade19dbab54f3a4e50a406d5e5e209a076c"},
        HashCase{"MindState",
                 Json::array({Json{{"messages", Json::array()}, {"archive", Json::array()}, {"context", nullptr}}}),
                 "[{\"archive\": [], \"context\": null, \"messages\": []}]",
                 "30f4095e28dc9d81b35468886a9c55ebbcbca09dc2709b16d3f8f792f403667c"}),
    [](const auto& info) { return info.param.name; });

TEST(SortedLine, IsTheOneLineFormWhenKeysAreAlreadySorted) {
    const Json value = Json::array({Json{{"a", Json::object()}, {"b", Json::array()}, {"c", "x\ny"}}, 3, "s"});
    EXPECT_EQ(store::sorted_line(value), to_line(value));
}

class KeyedStoreTest : public HomeTest {
protected:
    fs::path file() const { return paths::memory(kId); }
    // The backing file once the saves so far have reached the disk.
    std::string on_disk() {
        store.wait();
        return slurp(file());
    }
    store::KeyedStore store;
};

struct LoadCase {
    std::string name;
    std::optional<std::string> file;  // none: missing
    Json expected;
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class Load : public KeyedStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Load, CachesTheListOrAnEmptyOne) {
    const LoadCase& c = GetParam();
    if (c.file) {
        spit(file(), *c.file);
    }
    EXPECT_EQ(store.load(kMind, file()), store::content_hash(c.expected));
    EXPECT_EQ(store.read(kMind), c.expected);
    store::KeyedStore unhashed;
    EXPECT_EQ(unhashed.ensure_loaded(kMind, file()), c.expected) << "the same list without the hash";
    if (!c.file) {
        EXPECT_FALSE(fs::exists(file())) << "load writes nothing";
    } else {
        EXPECT_EQ(slurp(file()), *c.file) << "load writes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Home, Load,
    ::testing::Values(LoadCase{"Missing", std::nullopt, Json::array()},
                      LoadCase{"List", "[\n  {\"messages\": [], \"context\": \"caf\\u00e9\"}\n]",
                               Json::array({Json{{"messages", Json::array()}, {"context", "café"}}})},
                      LoadCase{"Object", "{\"messages\": []}", Json::array()}, LoadCase{"Number", "42", Json::array()},
                      LoadCase{"EmptyList", "[]", Json::array()}),
    [](const auto& info) { return info.param.name; });

class BadFile : public KeyedStoreTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadFile, FailsLoadWithThePathAndCachesAndWritesNothing) {
    spit(file(), GetParam());
    try {
        store.load(kMind, file());
        FAIL() << "expected a parse error";
    } catch (const paths::JsonParseError& e) {
        EXPECT_EQ(e.path, file());
        EXPECT_THAT(e.what(), HasSubstr(file().string()));
    }
    EXPECT_EQ(store.read(kMind), Json::array());
    EXPECT_THROW(store.append(kMind, Json{{"x", 1}}), store::NotLoaded) << "nothing was cached";
    EXPECT_EQ(slurp(file()), GetParam());
    EXPECT_THAT(tree(file().parent_path()), ElementsAre("memory.json"));
}

INSTANTIATE_TEST_SUITE_P(Home, BadFile,
                         ::testing::Values("", "[{\"messages\": [", "not json", "[1, 2]\n[3]", "[\"\xff\"]"));

TEST_F(KeyedStoreTest, AFailedReloadKeepsTheEarlierEntry) {
    store.load(kMind, file());  // cached, empty
    spit(file(), "[torn");
    EXPECT_THROW(store.load(kMind, file()), paths::JsonParseError);
    store.append(kMind, Json{{"n", 1}});  // still loaded
    EXPECT_EQ(store.read(kMind), Json::array({Json{{"n", 1}}}));
}

TEST_F(KeyedStoreTest, ReadOfAnUnknownIdIsEmpty) { EXPECT_EQ(store.read("mind:nobody"), Json::array()); }

TEST_F(KeyedStoreTest, ANonEmptyCacheIsNotReadAgain) {
    spit(file(), "[{\"n\": 1}]");
    const std::string hash = store.load(kMind, file());
    spit(file(), "[{\"n\": 2}]");
    EXPECT_EQ(store.load(kMind, file()), hash);
    EXPECT_EQ(store.read(kMind), Json::array({Json{{"n", 1}}}));
    spit(file(), "not json any more");
    EXPECT_EQ(store.load(kMind, file()), hash);
}

TEST_F(KeyedStoreTest, AnEmptyCacheIsReadAgain) {
    store.load(kMind, file());
    spit(file(), "[{\"n\": 2}]");
    EXPECT_EQ(store.load(kMind, file()), store::content_hash(Json::array({Json{{"n", 2}}})));
    EXPECT_EQ(store.read(kMind), Json::array({Json{{"n", 2}}}));
}

TEST_F(KeyedStoreTest, AppendClearAndReplaceSaveTheWholeListAtomically) {
    store.load(kMind, file());
    store.append(kMind, Json{{"content", "Grüße"}});
    EXPECT_EQ(on_disk(), "[\n  {\n    \"content\": \"Gr\\u00fc\\u00dfe\"\n  }\n]");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    store.append(kMind, 2);
    EXPECT_EQ(parse_json(on_disk()), Json::array({Json{{"content", "Grüße"}}, 2}));
    store.replace(kMind, Json::array({Json{{"messages", Json::array()}, {"archive", Json::array()}}}));
    EXPECT_EQ(on_disk(), "[\n  {\n    \"messages\": [],\n    \"archive\": []\n  }\n]");
    store.clear(kMind);
    EXPECT_EQ(on_disk(), "[]");
    EXPECT_EQ(store.read(kMind), Json::array());
    EXPECT_THAT(tree(file().parent_path()), ElementsAre("memory.json")) << "no temporary file is left behind";
}

TEST_F(KeyedStoreTest, LoadReadsWhatWasSavedLastEvenIfItIsStillOnItsWayToDisk) {
    store.load("a", file());
    for (int i = 0; i < 20; ++i) {
        store.append("a", i);
    }
    store.load("b", file());  // nothing cached under "b": the file is read
    EXPECT_EQ(store.read("b").size(), 20u);
    EXPECT_TRUE(store.flush().empty());
}

TEST_F(KeyedStoreTest, AFileThatCouldNotBeReplacedIsReportedAndWrittenByTheNextSave) {
    store.load(kMind, file());
    fs::create_directories(file() / "in-the-way");
    store.append(kMind, 1);  // written beside the file; putting it in place fails later
    store.wait();
    fs::remove_all(file());
    try {
        store.append(kMind, 2);
        ADD_FAILURE() << "expected the earlier failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(file().string()));
    }
    EXPECT_EQ(parse_json(on_disk()), Json::array({1, 2}));
    EXPECT_THAT(tree(file().parent_path()), ElementsAre("memory.json"));
}

TEST_F(KeyedStoreTest, ReplaceRefusesANonList) {
    store.load(kMind, file());
    EXPECT_THROW(store.replace(kMind, Json{{"messages", Json::array()}}), std::invalid_argument);
    EXPECT_FALSE(fs::exists(file()));
}

struct UnloadedCase {
    std::string name;
    std::function<void(store::KeyedStore&)> operation;
    friend void PrintTo(const UnloadedCase& c, std::ostream* os) { *os << c.name; }
};

class Unloaded : public KeyedStoreTest, public ::testing::WithParamInterface<UnloadedCase> {};

TEST_P(Unloaded, OperationsFail) {
    EXPECT_THROW(GetParam().operation(store), store::NotLoaded);
    EXPECT_THAT(tree(root), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(
    Home, Unloaded,
    ::testing::Values(UnloadedCase{"Append", [](store::KeyedStore& s) { s.append("mind:x", 1); }},
                      UnloadedCase{"Clear", [](store::KeyedStore& s) { s.clear("mind:x"); }},
                      UnloadedCase{"Save", [](store::KeyedStore& s) { s.save("mind:x"); }},
                      UnloadedCase{"Replace", [](store::KeyedStore& s) { s.replace("mind:x", Json::array()); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeyedStoreTest, TwoIdsOnOnePathAreIndependent) {
    store.load("a", file());
    store.load("b", file());
    store.append("a", "from a");
    store.append("b", "from b");
    EXPECT_EQ(store.read("a"), Json::array({"from a"}));
    EXPECT_EQ(store.read("b"), Json::array({"from b"}));
    EXPECT_EQ(parse_json(on_disk()), Json::array({"from b"}));
    store.save("a");
    EXPECT_EQ(parse_json(on_disk()), Json::array({"from a"}));
}

TEST_F(KeyedStoreTest, AFailedSaveRaisesWithThePathAndKeepsTheOldFile) {
    spit(file(), "[\"old\"]");
    store.load(kMind, file());
    try {
        FileSizeLimit limit(16);
        store.append(kMind, std::string(200, 'x'));
        ADD_FAILURE() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(file().string()));
    }
    EXPECT_EQ(on_disk(), "[\"old\"]");
    EXPECT_THAT(tree(file().parent_path()), ElementsAre("memory.json"));
    EXPECT_EQ(store.read(kMind).size(), 2u) << "the cached content has already changed";
    store.save(kMind);  // once the disk has room again the next save writes it
    EXPECT_EQ(parse_json(on_disk()).size(), 2u);
}

TEST_F(KeyedStoreTest, TheProcessWideStoreIsShared) {
    const std::string id = "mind:shared-" + new_id();
    store::load(id, file());
    store::append(id, Json{{"n", 1}});
    EXPECT_EQ(store::instance().read(id), Json::array({Json{{"n", 1}}}));
    store::replace(id, Json::array({1, 2}));
    store::save(id);
    EXPECT_EQ(store::read(id), Json::array({1, 2}));
    store::clear(id);
    store::instance().wait();
    EXPECT_EQ(slurp(file()), "[]");
}

}  // namespace
}  // namespace orvanta
