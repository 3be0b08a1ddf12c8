// The per-thread block's slow path: what in it (the cached process id and
// thread number, the generation) a new thread or a forked child sees afresh.
#include "thread_state.h"

namespace sorvel::spool {

std::atomic<uint64_t> FORK_EPOCH{1};

namespace {
void on_fork_child() { FORK_EPOCH.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

ThreadState& refresh_thread_state(ThreadState& t) {
    // Registered before any block is filled, so no fork can slip between.
    static const bool registered = [] {
        platform::on_fork_child(on_fork_child);
        return true;
    }();
    (void)registered;
    const uint64_t epoch = FORK_EPOCH.load(std::memory_order_relaxed);
    // A block filled before a fork belongs to the parent's thread: the
    // child's thread starts its own files at generation 0, and the parent's
    // fragment is not its business.
    if (t.fork_epoch != 0) {
        t.generation = 0;
        t.torn = TornTail{};
    }
    t.pid = platform::process_id();
    t.thread_number = static_cast<int32_t>(static_cast<uint32_t>(platform::thread_id()));
    t.fork_epoch = epoch;
    return t;
}

}  // namespace sorvel::spool
