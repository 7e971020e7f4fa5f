#include "persona/blocking.hpp"

#include "platform/crypto.hpp"

namespace orvanta::persona {

asio::thread_pool& blocking_pool() {
    // Two threads: the work is a nightly diary or a creation, never many at once.
    static asio::thread_pool pool(2);
    return pool;
}

void after_blocking_work() { crypto::release_thread_state(); }

}  // namespace orvanta::persona
