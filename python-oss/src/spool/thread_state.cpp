// The event path's per-thread block, and GENERATION and the cached process
// id and thread number in it, which a forked child must see afresh.
#include <atomic>
#include <optional>

#include "spool.h"
#include "thread_state.h"

namespace sorvel::spool {

namespace {

// Bumped in every forked child, so a cache filled before the fork no longer
// matches. Starts at 1 so that a thread's zeroed block never matches.
std::atomic<uint64_t> fork_epoch{1};

void on_fork_child() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

// The C++ runtime destroys thread_local objects before a thread's last calls
// are over: a host's own thread_local made before ours, or a key destructor,
// may still call in. What a call needs to tell is kept in trivially
// destructible storage, which lasts as long as the thread.
thread_local ThreadState* current = nullptr;  // the block calls use, if any yet
thread_local bool own_block_gone = false;

// What a later block takes over from the one before it: the file the thread
// writes (GENERATION) and whether that file ends in a fragment.
thread_local uint32_t carried_generation = 0;
thread_local TornTail carried_torn;

void hand_on(const ThreadState& t) {
    carried_generation = t.generation;
    carried_torn = t.torn;
    current = nullptr;
}

struct OwnBlock {
    ThreadState block;
    OwnBlock() { current = &block; }
    ~OwnBlock() {
        hand_on(block);
        own_block_gone = true;
    }
};

// A block made for calls after the thread's own was destroyed, freed when
// the thread's key destructors run. A call from a key destructor after that
// gets another, which is leaked should the system stop running them.
void free_late_block(void* p) {
    auto* t = static_cast<ThreadState*>(p);
    hand_on(*t);
    delete t;
}

[[gnu::noinline]] ThreadState& first_use() {
    if (!own_block_gone) {
        thread_local OwnBlock own;
        return own.block;
    }
    static const std::optional<uint64_t> key = platform::make_thread_end_key(free_late_block);
    auto* t = new ThreadState;
    t->generation = carried_generation;
    t->torn = carried_torn;
    current = t;
    if (key) (void)platform::set_thread_end_value(*key, t);
    return *t;
}

}  // namespace

ThreadState& thread_state() {
    if (ThreadState* t = current) [[likely]]
        return *t;
    return first_use();
}

ThreadState& refresh_identity(ThreadState& t) {
    // Registered before any block is filled, so no fork can slip between.
    static const bool registered = [] {
        platform::on_fork_child(on_fork_child);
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

int32_t current_thread_number() { return refresh_identity(thread_state()).thread_number; }

uint32_t current_process_id() { return refresh_identity(thread_state()).pid; }

uint32_t& GENERATION() { return thread_state().generation; }

}  // namespace sorvel::spool
