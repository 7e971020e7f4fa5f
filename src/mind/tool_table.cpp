// The platform tools a persona may call, in catalogue order: the order of the
// generated declarations and of the persona's tool list. Each entry declares
// its parameters and adapts the coerced arguments to the platform operation.

#include "mind/tools.hpp"
#include "platform/convert.hpp"
#include "platform/files.hpp"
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
    add_os_tools(table);
    return table;
}

}  // namespace orvanta::tools
