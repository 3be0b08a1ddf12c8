// Everything the event path keeps per thread, in one block, so a call looks
// up thread-local storage once and hands the block down.
#pragma once

#include <cstdint>
#include <string>

#include "../json/text_buffer.h"
#include "timestamp.h"
#include "../json/transcode.h"

namespace sorvel::spool {

// A record that could neither be completed nor cut back: the file ends in a
// fragment, so the thread's next record there starts on a fresh line.
struct TornTail {
    bool set = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t end = 0;  // the file's size just after the fragment
};

struct ThreadState {
    // Who this thread is and the generation of its file, refreshed in a
    // forked child (see refresh_identity()).
    uint64_t fork_epoch = 0;
    uint32_t pid = 0;
    int32_t thread_number = 0;
    uint32_t generation = 0;  // current_generation()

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

    TornTail torn;
};

// The calling thread's block. Calls made while the thread ends, after its
// thread_local block was destroyed, get a block on the heap that carries on
// from it (its identity, the generation and the torn-tail marker).
ThreadState& thread_state();

// Brings the block's process id and thread number up to date (after a
// fork they are the child's, whose files start at generation 0) and
// returns the block.
ThreadState& refresh_identity(ThreadState& t);

// Low 32 bits of the kernel thread id as a signed number, cached per thread
// and refreshed in a forked child.
int32_t current_thread_number();
// getpid(), cached per thread and refreshed in a forked child.
uint32_t current_process_id();
// The calling thread's generation counter (0 in a forked child's threads
// until they roll).
uint32_t& current_generation();

}  // namespace sorvel::spool
