// http.fetch of a 1 MB HTML page from the HTTP double on loopback: the transfer alone (the page read whole by the
// client), the whole tool (transfer, charset decoding, Markdown conversion and the write), and the conversion alone.
// The tool's cost beyond the transfer is the second figure minus the first.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "platform/http_client.hpp"
#include "platform/http_tools.hpp"
#include "runtime/html_to_md.hpp"
#include "runtime/loop.hpp"
#include "support/http_double.hpp"

namespace {

using namespace orvanta;
using testing::Answer;
using testing::HttpDouble;

// About 1 MB of an ordinary article page: headings, paragraphs with inline markup and links, lists and a table.
std::string article_page() {
    std::string html =
        "<!doctype html><html><head><title>Article</title><style>p{margin:0}</style>"
        "<script>var tracking = 1;</script></head><body><nav><a href='/'>Home</a></nav><main>";
    for (int section = 0; html.size() < (1u << 20); ++section) {
        html += "<h2>Section " + std::to_string(section) + "</h2>";
        for (int p = 0; p < 4; ++p) {
            html += "<p>Lorem ipsum <b>dolor</b> sit amet, <a href='https://example.com/a/" + std::to_string(p) +
                    "'>consectetur</a> adipiscing elit, sed do <i>eiusmod</i> tempor incididunt ut labore et dolore "
                    "magna aliqua. Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbb"
                    "l\xc3\xa9"
                    "e.</p>";
        }
        html +=
            "<ul><li>first point</li><li>second <code>point</code></li></ul>"
            "<table><tr><th>Name</th><th>Value</th></tr><tr><td>a</td><td>1</td></tr></table>";
    }
    return html + "</main></body></html>";
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    T out{};
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        out = std::move(value);
    });
    io.restart();
    run_loop(io);
    return out;
}

struct Fixture {
    Fixture() : page(article_page()) {
        server.route("GET", "/article", Answer::text(200, page, "text/html; charset=utf-8"));
    }
    std::string page;
    HttpDouble server;
    asio::io_context io;
};

asio::awaitable<std::size_t> transfer(std::string url) {
    http::Request request;
    request.url = std::move(url);
    const http::Reply reply = co_await http::fetch(std::move(request));
    co_return reply.body.size();
}

void BM_TransferOnly(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(f.io, transfer(f.server.url("/article"))));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.page.size()));
}

void BM_FetchToMarkdown(benchmark::State& state) {
    Fixture f;
    const std::string destination = (std::filesystem::temp_directory_path() / "orvanta-fetch-bench.md").string();
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(f.io, http_tools::fetch(f.server.url("/article"), destination)));
    }
    std::filesystem::remove(destination);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.page.size()));
}

void BM_HtmlToMarkdownOnly(benchmark::State& state) {
    const std::string page = article_page();
    for (auto _ : state) {
        benchmark::DoNotOptimize(html_to_md(page));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

BENCHMARK(BM_TransferOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchToMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToMarkdownOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
