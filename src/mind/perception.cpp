#include "mind/perception.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "home/paths.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/http_tools.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"

namespace orvanta::abilities {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Orvanta/1.0)";

// Checks the source and answers with the request for it; `noun` names the kind in the not-found message.
MessagePtr perceive(const Context& self, const tools::Arguments& args, std::string_view verb, std::string_view noun) {
    trace(self, verb, args);
    const std::string source = args.text_or("source", "");
    const std::string question = args.text_or("question", "");
    if (source.empty()) {
        throw AbilityError("source is required");
    }
    std::error_code code;
    if (!fs::is_regular_file(source, code)) {
        throw AbilityError(fmt::format("{} not found at {}", noun, source));
    }
    return perception_request(fs::path(source).lexically_normal().string(), question);
}

std::string without_trailing_slash(std::string host) {
    while (!host.empty() && host.back() == '/') {
        host.pop_back();
    }
    return host;
}

// The query URL of the source `name`, or none when no source of that name is known.
std::optional<std::string> source_url(std::string_view name, const SearchHosts& hosts, std::string_view query) {
    const std::string q = http_tools::percent_encode(query, "/");
    if (name == "duck_duck_go") {
        return without_trailing_slash(hosts.duck_duck_go) + "/html/?q=" + q;
    }
    if (name == "wikipedia") {
        return without_trailing_slash(hosts.wikipedia) +
               "/w/api.php?action=query&format=json&generator=search&gsrlimit=3&prop=extracts&exintro&explaintext"
               "&gsrsearch=" +
               q;
    }
    if (name == "yahoo_finance") {
        return without_trailing_slash(hosts.yahoo_finance) + "/v1/finance/search?q=" + q;
    }
    return std::nullopt;
}

// The source names asked for; absent, null or empty means duck_duck_go alone.
std::vector<std::string> source_names(const tools::Arguments& args) {
    const Json* given = args.find("sources");
    if (given == nullptr || (given->is_array() && given->empty())) {
        return {"duck_duck_go"};
    }
    if (!given->is_array()) {
        throw std::invalid_argument(
            fmt::format("search() argument 'sources' must be list, not {}", tools::kind_of(*given)));
    }
    std::vector<std::string> names;
    for (const Json& name : *given) {
        names.push_back(name.is_string() ? name.get<std::string>() : to_line(name));
    }
    return names;
}

bool is_url(std::string_view query) { return query.starts_with("http://") || query.starts_with("https://"); }

}  // namespace

MessagePtr perception_request(const std::string& source, const std::string& question, bool profound) {
    return std::make_shared<Message>(MessageFields{
        .content = "", .media = Media{.source = source, .caption = "", .question = question}, .profound = profound});
}

asio::awaitable<Answer> look_at(Context self, tools::Arguments args) {
    co_return perceive(self, args, "look_at", "image");
}

asio::awaitable<Answer> listen_to(Context self, tools::Arguments args) {
    co_return perceive(self, args, "listen_to", "audio");
}

asio::awaitable<Answer> research_into(Context self, tools::Arguments args) {
    co_return perceive(self, args, "research_into", "document");
}

SearchHosts SearchHosts::configured() {
    const Settings& s = settings();
    return SearchHosts{.duck_duck_go = s.search_duck_duck_go_url,
                       .wikipedia = s.search_wikipedia_url,
                       .yahoo_finance = s.search_yahoo_finance_url};
}

asio::awaitable<Answer> search(Context self, tools::Arguments args) {
    co_return co_await search_with(std::move(self), std::move(args), SearchHosts::configured());
}

asio::awaitable<Answer> search_with(Context self, tools::Arguments args, SearchHosts hosts) {
    const std::string query = args.text_or("query", "");
    const std::string question = args.text_or("question", "");
    const std::vector<std::string> names = source_names(args);
    logger::debug("ability.search", Details{{"persona", self.persona}, {"query", query}, {"sources", names}});
    if (query.empty()) {
        throw AbilityError("query is required");
    }
    // The same query always lands in the same file.
    const fs::path result =
        paths::media(self.persona->id) / fmt::format("search-{}.md", crypto::generate_unique_id(query));

    if (is_url(query)) {
        co_await http_tools::fetch(query, result.string());
        co_return perception_request(result.string(), question);
    }

    std::vector<std::string> sections;
    bool any_found = false;
    for (const std::string& name : names) {
        const std::optional<std::string> url = source_url(name, hosts, query);
        if (!url) {
            sections.push_back(fmt::format("# {} is not a known source", name));
            continue;
        }
        std::string failure;
        try {
            const http_tools::Page page =
                co_await http_tools::fetch_page(*url, {{"User-Agent", std::string(kUserAgent)}});
            sections.push_back(fmt::format("# This is the {} result\n\n{}", name, page.text));
            any_found = true;
            continue;
        } catch (...) {
            if (is_cancellation(std::current_exception())) {
                throw;
            }
            failure = failure_text(std::current_exception());
        }
        logger::debug("ability.search source failed",
                      Details{{"persona", self.persona}, {"source", name}, {"error", failure}});
        sections.push_back(fmt::format("# The {} source failed\n\n{}", name, failure));
    }
    if (!any_found) {
        throw AbilityError(fmt::format("search found nothing for '{}' \u2014 every source failed", query));
    }
    files::write(result.string(), fmt::format("{}", fmt::join(sections, "\n\n")));
    co_return perception_request(result.string(), question);
}

}  // namespace orvanta::abilities
