#pragma once
// A persona's mind state that survives restarts and sleep: the message stream
// every thinking call sees, the archive of earlier streams waiting to be filed,
// the context carried from the last consolidation, and the two catalogues of
// meanings. Every change to the messages, the archive or the context is written
// through to the persona's memory.json at once, via the keyed store.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mind/meaning.hpp"
#include "runtime/json_text.hpp"
#include "runtime/records.hpp"
#include "runtime/value.hpp"

namespace orvanta {

using Batch = std::vector<MessagePtr>;

class Memory {
public:
    // Reads the built-in meanings and the persona's own, then loads the
    // persona's memory file. Throws paths::JsonParseError when the file (or the
    // persona's meaning catalogue) is not valid JSON; nothing is written then.
    explicit Memory(std::shared_ptr<Persona> persona);
    // The same with the two catalogues given.
    Memory(std::shared_ptr<Persona> persona, Catalogue builtin, Catalogue custom);
    virtual ~Memory() = default;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // The same records in order; a record changed in place reaches the file with the next write.
    std::vector<MessagePtr> messages() const;
    // Those of messages() that carry no prompt yet, in order: the only ones a cognitive pass changes in place. Unlike
    // messages(), it leaves the others as written, so the next write need not look at them again.
    std::vector<MessagePtr> unprompted() const;
    bool empty() const { return messages_.empty(); }
    // The conversation for a model call: every prompted message's prompt, with
    // exactly one cache point, on the newest.
    std::vector<Prompt> prompts() const;

    const std::optional<std::string>& context() const { return context_; }
    void set_context(std::optional<std::string> context);
    // One system prompt with the trimmed context, or nothing when it is blank.
    std::vector<Prompt> context_prompt() const;

    void remember(MessagePtr message);
    // The messages in order, as one change: a crash keeps all of them or none (a tool call and its result, say).
    void remember_all(std::vector<MessagePtr> messages);
    // Empties the messages; the context and the archive stay.
    void forget();

    // Built-in meanings with custom ones of the same stem in their place.
    Catalogue meanings() const;
    const Catalogue& builtin_meanings() const { return *builtin_; }
    Catalogue custom_meanings() const { return custom_; }
    // In memory only: callers write the meaning files.
    void learn(std::string stem, Meaning meaning);
    void unlearn(const std::string& stem);

    std::vector<Batch> archive() const { return archive_; }
    // Appends a copy of the messages as a new batch (nothing when there are none).
    void archive_messages();
    // archive_messages then forget, written to the file as one change: a crash leaves the conversation either in
    // the messages or in the archive, never in both.
    void archive_and_forget();
    // Removes and returns the oldest batch, or none when the archive is empty.
    std::optional<Batch> pull_archive();

    const std::string& storage_id() const { return storage_id_; }

protected:
    struct Sandboxed {};
    // A memory that neither loads nor writes anything.
    Memory(Sandboxed, std::shared_ptr<Persona> persona);

private:
    void load();
    void persist();
    // The archive_messages change without the write; whether there was anything to archive.
    bool stash_messages();
    void trace(std::string title, Details context = {}) const;

    // Where a message stands in the memory file: [ {"messages": [ here ] } ].
    static constexpr int kMessageDepth = 3;

    std::shared_ptr<Persona> persona_;
    bool sandboxed_ = false;
    // What this memory last wrote into the store: a fingerprint per stored message, the whole-file text of the
    // messages, and the store's revision right after. Lets a write serialise only the messages that are new or were
    // changed in place.
    std::vector<std::size_t> written_;
    PrettyElements written_text_{kMessageDepth};
    // Per message: whether it may have changed in place since it was written, having left this memory (handed out
    // by messages(), or still held by whoever remembered it). Only those are looked at again by the next write.
    mutable std::vector<bool> exposed_;
    std::uint64_t written_revision_ = 0;
    bool archive_changed_ = true;
    std::string storage_id_;
    std::vector<MessagePtr> messages_;
    std::vector<Batch> archive_;
    std::optional<std::string> context_;
    // Every persona of an installation reads the same built-in meanings: one copy for the process, not one each.
    std::shared_ptr<const Catalogue> builtin_;
    Catalogue custom_;
};

// The memory an import of external chat history works in: it starts empty and
// never touches the persona's file or the store.
class PastMemory : public Memory {
public:
    explicit PastMemory(std::shared_ptr<Persona> persona) : Memory(Sandboxed{}, std::move(persona)) {}
};

// The state object of a memory file, and a message rebuilt from its stored form.
Json memory_state(const std::vector<MessagePtr>& messages, const std::vector<Batch>& archive,
                  const std::optional<std::string>& context);
MessagePtr message_from_storage(const Json& stored);

}  // namespace orvanta
