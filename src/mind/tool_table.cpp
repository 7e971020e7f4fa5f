// The platform tools a persona may call, in catalogue order: the order of the
// generated declarations and of the persona's tool list. Each entry declares
// its parameters and adapts the coerced arguments to the platform operation.

#include <fmt/format.h>

#include <filesystem>

#include "home/paths.hpp"
#include "mind/tools.hpp"
#include "platform/convert.hpp"
#include "platform/files.hpp"
#include "platform/http_tools.hpp"
#include "platform/os.hpp"

namespace orvanta::tools {
namespace {

OperationDecl filesystem(std::string name, std::vector<ParamDecl> params, std::string returns = "str") {
    return OperationDecl{
        .module = "filesystem", .name = std::move(name), .params = std::move(params), .returns = std::move(returns)};
}

// A null encoding is the default one.
std::string encoding_of(const Arguments& args) { return args.text_or("encoding", "utf-8"); }

void add_file_tools(Registry& table) {
    const std::vector<ParamDecl> path{{"path", "str"}};
    const std::vector<ParamDecl> text_file{{"path", "str"}, {"content", "str"}, {"encoding", "str", true}};
    table.add(filesystem("file_metadata", path, "dict"), "Get metadata for a file: name and size. Returns a dict.",
              SyncTool{[](const Arguments& args) -> Answer { return files::file_metadata(args.text("path")); }});
    table.add(filesystem("write", text_file),
              "Write text content to a file. Creates parent directories if needed. Overwrites if the file exists.",
              SyncTool{[](const Arguments& args) -> Answer {
                  return files::write(args.text("path"), args.text("content"), encoding_of(args));
              }});
    table.add(filesystem("append", text_file),
              "Append text content to the end of a file. Creates the file if it does not exist.",
              SyncTool{[](const Arguments& args) -> Answer {
                  return files::append(args.text("path"), args.text("content"), encoding_of(args));
              }});
    table.add(
        filesystem("read", {{"path", "str"}, {"encoding", "str", true}}), "Read text content from a file.",
        SyncTool{[](const Arguments& args) -> Answer { return files::read(args.text("path"), encoding_of(args)); }});
    table.add(filesystem("delete", path), "Delete a file.",
              SyncTool{[](const Arguments& args) -> Answer { return files::delete_file(args.text("path")); }});
    table.add(filesystem("create_dir", path), "Create a directory and any parent directories needed.",
              SyncTool{[](const Arguments& args) -> Answer { return files::create_dir(args.text("path")); }});
    table.add(filesystem("delete_dir", path), "Delete a directory and everything inside it.",
              SyncTool{[](const Arguments& args) -> Answer { return files::delete_dir(args.text("path")); }});
    table.add(filesystem("copy_dir", {{"source", "str"}, {"destination", "str"}}),
              "Copy a directory and everything inside it to a new location.",
              SyncTool{[](const Arguments& args) -> Answer {
                  return files::copy_dir(args.text("source"), args.text("destination"));
              }});
}

// Each conversion writes the new document beside the source and answers its path.
void add_convert_tools(Registry& table) {
    struct Conversion {
        std::string name;
        std::string instruction;
        convert::Converter converter;
    };
    const std::vector<Conversion> conversions{
        {"convert_md_to_pdf", "Convert a Markdown file to PDF. Returns the new .pdf file's path.", convert::md_to_pdf},
        {"convert_txt_to_pdf", "Convert a plain-text file to PDF, verbatim. Returns the new .pdf file's path.",
         convert::txt_to_pdf},
        {"convert_md_to_docx", "Convert a Markdown file to a Word (.docx) document. Returns the new file's path.",
         convert::md_to_docx},
        {"convert_txt_to_docx",
         "Convert a plain-text file to a Word (.docx) document, one paragraph per line. Returns the new file's path.",
         convert::txt_to_docx},
        {"convert_csv_to_xlsx", "Convert a CSV file to an Excel (.xlsx) workbook. Returns the new file's path.",
         convert::csv_to_xlsx},
    };
    for (const Conversion& conversion : conversions) {
        table.add(filesystem(conversion.name, {{"path", "str"}}), conversion.instruction,
                  SyncTool{[converter = conversion.converter](const Arguments& args) -> Answer {
                      return converter(args.text("path"));
                  }});
    }
}

// The value under `name`, or null when it is absent.
Json optional_arg(const Arguments& args, std::string_view name) {
    const Json* value = args.find(name);
    return value != nullptr ? *value : Json();
}

// Whether `path` lies in some persona's home (her config with its credentials, her memory, her diary keys): such a
// file never leaves the machine through an upload.
bool in_a_persona_home(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code code;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, code), code);
    const fs::path personas = fs::weakly_canonical(paths::personas_home(), code);
    const fs::path inside = resolved.lexically_relative(personas);
    auto part = inside.begin();
    if (inside.empty() || part == inside.end() || *part == ".." || *part == ".") {
        return false;
    }
    ++part;
    return part != inside.end() && *part == "home";
}

asio::awaitable<Answer> http_request(Arguments args) {
    co_return co_await http_tools::request(args.text("method"), args.text("url"), optional_arg(args, "params"),
                                           optional_arg(args, "body"), optional_arg(args, "headers"));
}

asio::awaitable<Answer> http_download(Arguments args) {
    co_return co_await http_tools::download(args.text("url"), args.text("destination"), optional_arg(args, "headers"));
}

asio::awaitable<Answer> http_fetch(Arguments args) {
    co_return co_await http_tools::fetch(args.text("url"), args.text("destination"), optional_arg(args, "headers"));
}

asio::awaitable<Answer> http_upload(Arguments args) {
    const Json files = args.required("files");
    if (files.is_object()) {
        for (const auto& [field, path] : files.items()) {
            if (path.is_string() && in_a_persona_home(path.get<std::string>())) {
                throw std::invalid_argument(fmt::format(
                    "{} is inside a persona's home \u2014 what's kept there is never sent anywhere. Upload files from "
                    "your workspace.",
                    path.get<std::string>()));
            }
        }
    }
    co_return co_await http_tools::upload(args.text("url"), files, optional_arg(args, "fields"),
                                          optional_arg(args, "headers"));
}

asio::awaitable<Answer> http_oauth1_request(Arguments args) {
    const Json credentials{{"consumer_key", args.text_or("consumer_key", "")},
                           {"consumer_secret", args.text_or("consumer_secret", "")},
                           {"access_token", args.text_or("access_token", "")},
                           {"access_token_secret", args.text_or("access_token_secret", "")}};
    co_return co_await http_tools::oauth1_request(args.text("method"), args.text("url"), optional_arg(args, "params"),
                                                  optional_arg(args, "body"), credentials);
}

OperationDecl http(std::string name, std::vector<ParamDecl> params) {
    return OperationDecl{.module = "http", .name = std::move(name), .params = std::move(params), .returns = "dict"};
}

void add_http_tools(Registry& table) {
    table.add(
        http("request", {{"method", "str"},
                         {"url", "str"},
                         {"params", "dict", true},
                         {"body", "dict", true},
                         {"headers", "dict", true}}),
        "Make an HTTP request to a URL \u2014 fetch a web page, call an API, send data. Returns the response as a "
        "dict with its status, headers, and body.",
        AsyncTool{http_request});
    table.add(http("download", {{"url", "str"}, {"destination", "str"}, {"headers", "dict", true}}),
              "Download the file at a URL to a local path \u2014 a document, image, dataset, or any resource to keep "
              "or perceive later. Fails if the resource can't be fetched.",
              AsyncTool{http_download});
    table.add(http("fetch", {{"url", "str"}, {"destination", "str"}, {"headers", "dict", true}}),
              "Fetch a web page's content to a local file as clean Markdown \u2014 to read or research it without "
              "HTML noise. For binary files, use download instead.",
              AsyncTool{http_fetch});
    table.add(http("upload", {{"url", "str"}, {"files", "dict"}, {"fields", "dict", true}, {"headers", "dict", true}}),
              "Upload local files to a URL as multipart/form-data \u2014 attach files (and optional form fields) and "
              "POST them. Returns the server's response.",
              AsyncTool{http_upload});
    table.add(http("oauth1_request", {{"method", "str"},
                                      {"url", "str"},
                                      {"params", "dict", true},
                                      {"body", "dict", true},
                                      {"consumer_key", "str", true},
                                      {"consumer_secret", "str", true},
                                      {"access_token", "str", true},
                                      {"access_token_secret", "str", true}}),
              "Make an OAuth 1.0a signed HTTP request. Use for APIs that require OAuth 1.0a authentication like "
              "X/Twitter. Pass the four OAuth credentials and the request details.",
              AsyncTool{http_oauth1_request});
}

asio::awaitable<Answer> execute(Arguments args) {
    const os::CommandResult result = co_await os::execute(args.text("command"));
    co_return CommandAnswer{result.exit_code, result.output};
}

asio::awaitable<Answer> run(Arguments args) {
    const os::CommandResult result = co_await os::run(args.text("command"));
    co_return CommandAnswer{result.exit_code, result.output};
}

void add_os_tools(Registry& table) {
    const std::vector<ParamDecl> command{{"command", "str"}};
    table.add(OperationDecl{.module = "OS", .name = "execute", .params = command, .returns = "tuple"},
              std::string(os::execute_instruction), AsyncTool{execute});
    table.add(OperationDecl{.module = "OS", .name = "run", .params = command, .returns = "tuple"},
              std::string(os::run_instruction), AsyncTool{run});
}

}  // namespace

Registry platform_tools() {
    Registry table;
    add_file_tools(table);
    add_convert_tools(table);
    add_http_tools(table);
    add_os_tools(table);
    return table;
}

}  // namespace orvanta::tools
