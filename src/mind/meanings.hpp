#pragma once
// The persona's procedural memory on disk. Built-in meanings ship with the
// program as data/meanings/{stem}.md; custom meanings live in the persona's
// home as meanings/{file id}.md, listed by meanings/learned.json (intention →
// file id, the one record of which custom meanings exist); the teacher's raw
// lessons are kept as lessons/{file id}.md. A file id is a fresh UUID, shared
// by a custom meaning and the lesson it was made from.
//
// File ids are confined to the meanings directory: an id that is not one plain
// file name (empty, ".", "..", or holding "/", "\" or NUL) names no meaning, so
// an edited or imported learned.json cannot make a read or delete leave it.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mind/meaning.hpp"
#include "runtime/json_text.hpp"

namespace orvanta::meanings {

struct Builtin {
    std::string_view stem;
    std::string_view intention;
};

// The built-in catalogue, in order. Intentions are matched and shown verbatim.
inline constexpr std::array<Builtin, 6> BUILTIN{{
    {"chatting", "Any type of conversation, there is nothing to do but talk"},
    {"exploring_filesystem", "Working with files and directories on the machine"},
    {"recalling", "Looking back at past conversations or scheduled events"},
    {"scheduling", "Saving a reminder or event for a future moment, or responding when one has come due"},
    {"troubleshooting", "Something is wrong in software or the machine"},
    {"using_a_desktop", "Working with a graphical application — clicking, typing, navigating windows and menus"},
}};

// The stem of the meaning followed when no procedure can be made for a new intention.
inline constexpr std::string_view FALLBACK = "chatting";

// The six built-in meanings with their bodies read from `directory` ({stem}.md,
// trimmed; a missing file gives an empty body and the meaning is still listed).
Catalogue builtin(const std::filesystem::path& directory);
// The built-in meanings of this installation (data/meanings under the
// installation root), read on first use; they never change at run time.
const Catalogue& builtin();

// The persona's custom meanings by file id, in learned.json's order, each with
// its trimmed body. Entries without a body file (or with an id that is not a
// plain file name, or a value that is not text) are left out; when two
// intentions name one file id the later one wins. Empty without a meanings
// directory or learned.json. Throws paths::JsonParseError when learned.json is
// not valid JSON.
Catalogue custom(std::string_view persona_id);

// learned.json as an object (intention → file id); {} when the file is absent,
// blank or not an object. Throws paths::JsonParseError when it is not valid JSON.
Json read_learned(std::string_view persona_id);
// Replaces learned.json with `learned` (2-space JSON).
void write_learned(std::string_view persona_id, const Json& learned);

// Files a teacher's lesson as lessons/{id}.md ("# {intention}\n\n{body}\n",
// both trimmed) under a fresh id and returns the id. Throws
// std::invalid_argument "lesson intention is empty" or "lesson body is empty".
std::string save_lesson(std::string_view persona_id, std::string_view intention, std::string_view body);

// Writes the meaning's trimmed body and a line break to meanings/{name}.md and
// points its intention at that file in learned.json, replacing an earlier
// entry for the same intention. Throws std::invalid_argument when the name is
// not a plain file name.
void save_meaning(std::string_view persona_id, const Meaning& meaning);

// Deletes meanings/{name}.md and drops every learned.json entry that names it.
// False, with nothing changed, when there is no such file (built-in stems have
// none) or the name is not a plain file name.
bool remove_meaning(std::string_view persona_id, std::string_view name);

// The capability names a persona-written plan may mention.
struct KnownTools {
    std::vector<std::string> platform;   // registered platform tools ("OS.execute")
    std::vector<std::string> abilities;  // abilities available to the persona ("save_destiny")
};

// The names of the process's registered platform tools, in registry order.
std::vector<std::string> platform_tool_names();

// Whether a persona-written instruction may be saved: its trimmed text is not
// empty, and `tools` (the plan's list of tool names, as the model gave it)
// names at least one platform tool and nothing outside the platform tools, the
// abilities and the cognitive verbs. Names are read leniently: surrounding
// blanks, a leading "tools." and an argument list "(...)" are ignored, and
// empty names dropped. An item that is not text, or `tools` that is not a
// list, makes the plan invalid.
bool is_valid(std::string_view instruction, const Json& tools, const KnownTools& known);

}  // namespace orvanta::meanings
