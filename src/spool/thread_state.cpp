// The per-thread block, the one way to it, and what in it (the cached
// process id and thread number, the generation) a forked child sees afresh.
#include <atomic>

#include "../platform/late_thread_local.h"
#include "thread_state.h"

namespace sorvel::spool {

namespace {

// Bumped in every forked child, so a cache filled before the fork no longer
// matches. Starts at 1 so that a thread's zeroed block never matches.
std::atomic<uint64_t> fork_epoch{1};

void on_fork_child() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

// What a block made while the thread ends takes over from the one before it.
struct Carried {
    ThreadFile file;
    void keep(const ThreadState& t) { file = t; }
    void hand_to(ThreadState& t) const { static_cast<ThreadFile&>(t) = file; }
};

}  // namespace

ThreadState& thread_state() {
    // Registered before any block is filled, so no fork can slip between.
    static const bool registered = [] {
        platform::on_fork_child(on_fork_child);
        return true;
    }();
    (void)registered;
    ThreadState& t = platform::LateThreadLocal<ThreadState, Carried>::get();
    const uint64_t epoch = fork_epoch.load(std::memory_order_relaxed);
    if (t.fork_epoch != epoch) [[unlikely]] {
        // A block filled before a fork belongs to the parent's thread: the
        // child's thread starts its own files at generation 0, and the
        // parent's fragment is not its business.
        if (t.fork_epoch != 0) {
            t.generation = 0;
            t.torn = TornTail{};
        }
        t.pid = platform::process_id();
        t.thread_number = static_cast<int32_t>(static_cast<uint32_t>(platform::thread_id()));
        t.fork_epoch = epoch;
    }
    return t;
}

}  // namespace sorvel::spool
