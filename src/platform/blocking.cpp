#include "platform/blocking.hpp"

#include <algorithm>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/imaging.hpp"

namespace orvanta {

asio::thread_pool& blocking_pool() {
    // One thread per core, at least two: a long piece of work (a diary, a transcode) leaves room for a short one.
    static asio::thread_pool pool(std::max(2U, std::thread::hardware_concurrency()));
    return pool;
}

void after_blocking_work() {
    crypto::release_thread_state();
    imaging::release_thread_state();
}

}  // namespace orvanta
