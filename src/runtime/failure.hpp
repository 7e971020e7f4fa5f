#pragma once
// Why something the person asked for cannot be done, by kind. Callers answer each kind alike: the web layer with a
// status code (400, 404, 409, 503).

namespace orvanta {

enum class Failure { invalid, not_found, conflict, unavailable };

}  // namespace orvanta
