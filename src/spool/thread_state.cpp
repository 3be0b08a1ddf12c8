// The event path's per-thread block, and the generation and the cached
// process id and thread number in it, which a forked child must see afresh.
#include <atomic>

#include "../platform/late_thread_local.h"
#include "thread_state.h"

namespace sorvel::spool {

namespace {

// Bumped in every forked child, so a cache filled before the fork no longer
// matches. Starts at 1 so that a thread's zeroed block never matches.
std::atomic<uint64_t> fork_epoch{1};

void on_fork_child() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

// What a block made while the thread ends takes over from the one before it:
// who the thread is, the file it writes (the generation) and whether that
// file ends in a fragment.
struct Carried {
    uint64_t fork_epoch = 0;
    uint32_t pid = 0;
    int32_t thread_number = 0;
    uint32_t generation = 0;
    TornTail torn;

    void keep(const ThreadState& t) {
        fork_epoch = t.fork_epoch;
        pid = t.pid;
        thread_number = t.thread_number;
        generation = t.generation;
        torn = t.torn;
    }
    void hand_to(ThreadState& t) const {
        t.fork_epoch = fork_epoch;
        t.pid = pid;
        t.thread_number = thread_number;
        t.generation = generation;
        t.torn = torn;
    }
};

}  // namespace

ThreadState& thread_state() { return platform::LateThreadLocal<ThreadState, Carried>::get(); }

ThreadState& refresh_identity(ThreadState& t) {
    // Registered before any block is filled, so no fork can slip between.
    static const bool registered = [] {
        platform::on_fork_child(on_fork_child);
        return true;
    }();
    (void)registered;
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

int32_t current_thread_number() { return refresh_identity(thread_state()).thread_number; }

uint32_t current_process_id() { return refresh_identity(thread_state()).pid; }

uint32_t& current_generation() { return refresh_identity(thread_state()).generation; }

}  // namespace sorvel::spool
