// Everything the event path keeps per thread, in one block, so a call looks
// up thread-local storage once and hands the block down.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "../json/text_buffer.h"
#include "../json/transcode.h"
#include "../platform/late_thread_local.h"
#include "timestamp.h"

namespace sorvel::spool {

// A record that could neither be completed nor cut back: the file ends in a
// fragment, so the thread's next record there starts on a fresh line.
struct TornTail {
    bool set = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t end = 0;  // the file's size just after the fragment
};

// Who the thread is and which file it writes: what a block made while the
// thread ends takes over from the one before it. Refreshed in a forked
// child, whose threads start their own files at generation 0.
struct ThreadFile {
    uint64_t fork_epoch = 0;
    uint32_t pid = 0;
    int32_t thread_number = 0;
    uint32_t generation = 0;
    TornTail torn;  // whether that file ends in a fragment
};

struct ThreadState : ThreadFile {
    // The record line and the transcoder's working space, reused so the
    // path allocates nothing once warm.
    json::TextBuffer line;
    json::TranscodeScratch scratch;
    TimestampCache clock;

    // The spool directory and the current file's name, rebuilt only when
    // what they are made of changes: the bytes of HOME (read on every call,
    // since a host may change it), the process, the thread, the generation.
    bool names_valid = false;
    bool home_unset = false;
    std::string home;
    std::string dir;
    std::string path;
    uint32_t path_pid = 0;
    int32_t path_thread = 0;
    uint32_t path_generation = 0;
};

// What a block made while the thread ends takes over from the one before it.
struct CarriedThreadFile {
    ThreadFile file;
    void keep(const ThreadState& t) { file = t; }
    void hand_to(ThreadState& t) const { static_cast<ThreadFile&>(t) = file; }
};

using ThreadStateSlot = platform::LateThreadLocal<ThreadState, CarriedThreadFile>;

// Bumped in every forked child, so a block filled before the fork no longer
// matches. Starts at 1 so that a thread's zeroed block never matches.
extern std::atomic<uint64_t> FORK_EPOCH;

// Fills in the process id and thread number of a block that is new or was
// filled before a fork.
ThreadState& refresh_thread_state(ThreadState& t);

// The calling thread's block, its process id and thread number up to date
// (after a fork they are the child's): the one way into the thread's state.
// Calls made while the thread ends, after its thread_local block was
// destroyed, get a block on the heap that carries on from it (its ThreadFile).
// Inline, since every event asks: one thread-local load and one compare.
inline ThreadState& thread_state() {
    ThreadState& t = ThreadStateSlot::get();
    if (t.fork_epoch != FORK_EPOCH.load(std::memory_order_relaxed)) [[unlikely]]
        return refresh_thread_state(t);
    return t;
}

}  // namespace sorvel::spool
