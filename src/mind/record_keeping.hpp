#pragma once
// The abilities that read or write the persona's own records: her calendar of
// destiny entries, her health log, her instructions and her history. Each
// reads its arguments as the model gave them and fails with a sentence the
// persona can act on.

#include "mind/abilities.hpp"

namespace orvanta::abilities {

// date: the day "YYYY-MM-DD" or month "YYYY-MM" to list scheduled events for.
asio::awaitable<Answer> check_calendar(Context self, tools::Arguments args);
// count: how many of the newest health-log entries to show (below 1 reads as 5).
asio::awaitable<Answer> check_health(Context self, tools::Arguments args);
// intention: the exact intention of a meaning whose body to show.
asio::awaitable<Answer> peek_instruction(Context self, tools::Arguments args);
// date: the text to find in history file names and in conversation and gallery times.
asio::awaitable<Answer> recall_history(Context self, tools::Arguments args);
// type, trigger "YYYY-MM-DD HH:MM", content, recurrence: writes one destiny entry.
asio::awaitable<Answer> save_destiny(Context self, tools::Arguments args);

}  // namespace orvanta::abilities
