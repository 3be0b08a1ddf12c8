// The event path's per-thread block, and GENERATION and the cached process
// id and thread number in it, which a forked child must see afresh.
#include <atomic>
#include <pthread.h>

#include "spool.h"
#include "thread_state.h"

namespace sorvel::spool {

namespace {

// Bumped in every forked child, so a cache filled before the fork no longer
// matches. Starts at 1 so that a thread's zeroed block never matches.
std::atomic<uint64_t> fork_epoch{1};

void on_fork_child() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

thread_local ThreadState state;

}  // namespace

ThreadState& thread_state() { return state; }

ThreadState& refresh_identity(ThreadState& t) {
    // Registered before any block is filled, so no fork can slip between.
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, on_fork_child);
        return true;
    }();
    (void)registered;
    const uint64_t epoch = fork_epoch.load(std::memory_order_relaxed);
    if (t.fork_epoch != epoch) [[unlikely]] {
        t.pid = platform::process_id();
        t.thread_number = static_cast<int32_t>(static_cast<uint32_t>(platform::thread_id()));
        t.fork_epoch = epoch;
    }
    return t;
}

int32_t current_thread_number() { return refresh_identity(state).thread_number; }

uint32_t current_process_id() { return refresh_identity(state).pid; }

uint32_t& GENERATION() { return state.generation; }

}  // namespace sorvel::spool
