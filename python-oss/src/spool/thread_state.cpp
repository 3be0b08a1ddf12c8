// Per-thread state of the event path: GENERATION and the cached process id
// and thread number, which a forked child must see afresh.
#include <atomic>
#include <pthread.h>

#include "spool.h"

namespace sorvel::spool {

namespace {

// Bumped in every forked child, so a cache filled before the fork no longer
// matches. Starts at 1 so that a thread's zeroed cache never matches.
std::atomic<uint64_t> fork_epoch{1};

void on_fork_child() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

struct Identity {
    uint64_t epoch = 0;
    uint32_t pid = 0;
    int32_t thread_number = 0;
};

thread_local Identity cached_identity;
thread_local uint32_t generation = 0;

const Identity& identity() {
    // Registered before any cache is filled, so no fork can slip between.
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, on_fork_child);
        return true;
    }();
    (void)registered;
    Identity& id = cached_identity;
    uint64_t epoch = fork_epoch.load(std::memory_order_relaxed);
    if (id.epoch != epoch) {
        id.pid = platform::process_id();
        id.thread_number = static_cast<int32_t>(static_cast<uint32_t>(platform::thread_id()));
        id.epoch = epoch;
    }
    return id;
}

}  // namespace

int32_t current_thread_number() { return identity().thread_number; }

uint32_t current_process_id() { return identity().pid; }

uint32_t& GENERATION() { return generation; }

}  // namespace sorvel::spool
