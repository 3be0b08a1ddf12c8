// A per-thread block that still serves calls made while its thread ends.
//
// The C++ runtime destroys thread_local objects before a thread's last calls
// are over: a host's own thread_local made before ours, or a key destructor,
// may still call in. Whether the block is gone is kept in trivially
// destructible storage, which lasts as long as the thread; a call after that
// gets a block on the heap, freed when the thread's key destructors run (a
// call from a key destructor after that gets another, which is leaked should
// the system stop running them).
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "platform.h"

namespace sorvel::platform {

// What a later block of a thread takes over from the one before it: nothing.
template <class T>
struct NothingCarried {
    void keep(const T&) {}
    void hand_to(T&) const {}
};

// LateThreadLocal<T, Carried>::get() is the calling thread's T. `Carried`
// holds what a block passes on to the next one of the same thread
// (keep(block) when a block ends, hand_to(block) when the next one starts).
template <class T, class Carried = NothingCarried<T>>
class LateThreadLocal {
    static_assert(std::is_trivially_destructible_v<Carried>, "it must outlive the thread's C++ objects");

public:
    static T& get() {
        if (T* t = current) [[likely]]
            return *t;
        return first_use();
    }

private:
    struct Own {
        T block;
        Own() { current = &block; }
        ~Own() {
            carried.keep(block);
            current = nullptr;
            own_gone = true;
        }
    };

    static void free_late(void* p) {
        T* t = static_cast<T*>(p);
        carried.keep(*t);
        current = nullptr;
        delete t;
    }

    [[gnu::noinline]] static T& first_use() {
        if (!own_gone) {
            thread_local Own own;
            return own.block;
        }
        static const std::optional<uint64_t> key = make_thread_end_key(free_late);
        T* t = new T;
        carried.hand_to(*t);
        current = t;
        if (key) (void)set_thread_end_value(*key, t);
        return *t;
    }

    static inline thread_local T* current = nullptr;  // the block calls use, if any yet
    static inline thread_local bool own_gone = false;
    static inline thread_local Carried carried{};
};

}  // namespace sorvel::platform
