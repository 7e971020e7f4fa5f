#pragma once
// The gallery lines the archive files for one archived conversation, and the journal that makes filing them happen
// exactly once.
//
// The journal, media/gallery.jsonl.filing, exists only while a batch is being filed: one JSON object with "batches"
// (how many batches the archive held), "head" (the fingerprint of the batch being filed, its oldest) and "gallery"
// (the gallery's length in bytes before its lines were appended).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mind/memory.hpp"
#include "runtime/json_text.hpp"
#include "runtime/time.hpp"

namespace orvanta::cognition {

// One line per message of `batch` that is profound and carries a medium with a source, in order, filed at `at`:
// {"source", "kind", "question", "answer", "time"}. The source is made relative to the persona's home when it lies
// inside it; the kind ("image", "audio" or "document") follows its extension, an unknown one counting as an image;
// the answer is what a successful report says after "result: ", and empty otherwise.
std::vector<Json> gallery_lines(std::string_view persona_id, const Batch& batch, TimePoint at);

// The fingerprint the filing journal names a batch by.
std::string batch_fingerprint(const Batch& batch);

// Where the filing journal of the gallery `gallery` lives.
std::filesystem::path filing_journal(const std::filesystem::path& gallery);

}  // namespace orvanta::cognition
