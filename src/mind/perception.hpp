#pragma once
// The abilities by which a persona looks, listens and reads when she chooses: at an image, a voice file, a document,
// or the web through free search sources. None of them calls a model: each answers with a perception request (an
// empty message whose media carries the file and her question, marked profound), which realize completes on the
// next pass by asking the eye, the ear or the researcher.

#include <string>

#include "mind/abilities.hpp"

namespace orvanta::abilities {

// source: the file's path; question: what to answer (empty: realize asks its default question).
asio::awaitable<Answer> look_at(Context self, tools::Arguments args);
asio::awaitable<Answer> listen_to(Context self, tools::Arguments args);
asio::awaitable<Answer> research_into(Context self, tools::Arguments args);

// Where the search sources are reached: scheme, host and port, without a trailing path.
struct SearchHosts {
    std::string duck_duck_go;
    std::string wikipedia;
    std::string yahoo_finance;

    // The hosts the settings name.
    static SearchHosts configured();
};

// query: what to search, or an http(s) URL to read directly; question: what to answer from the results; sources:
// a list of source names (absent or empty: only duck_duck_go). Writes media/search-{id}.md and asks the researcher.
asio::awaitable<Answer> search(Context self, tools::Arguments args);
asio::awaitable<Answer> search_with(Context self, tools::Arguments args, SearchHosts hosts);

// The request realize completes: empty content, media {source, "", question}; a profound one is filed in the
// gallery at night.
MessagePtr perception_request(const std::string& source, const std::string& question, bool profound = true);

}  // namespace orvanta::abilities
