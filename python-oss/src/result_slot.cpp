// The per-thread result slot.
#include "result_slot.h"

#include <optional>
#include <utility>

#include "platform/platform.h"

namespace sorvel {

namespace {

// As with the event path's block (spool/thread_state.cpp): calls made while
// the thread ends, after its thread_local slot was destroyed, get a slot on
// the heap, freed when the thread's key destructors run.
thread_local Context* current = nullptr;
thread_local bool own_slot_gone = false;

struct OwnSlot {
    Context slot;
    OwnSlot() { current = &slot; }
    ~OwnSlot() {
        current = nullptr;
        own_slot_gone = true;
    }
};

void free_late_slot(void* p) {
    current = nullptr;
    delete static_cast<Context*>(p);
}

[[gnu::noinline]] Context& first_use() {
    if (!own_slot_gone) {
        thread_local OwnSlot own;
        return own.slot;
    }
    static const std::optional<uint64_t> key = platform::make_thread_end_key(free_late_slot);
    auto* slot = new Context;
    current = slot;
    if (key) (void)platform::set_thread_end_value(*key, slot);
    return *slot;
}

}  // namespace

Context& CONTEXT() {
    if (Context* slot = current) [[likely]]
        return *slot;
    return first_use();
}

void fill_result_slot(ContextKind kind, std::string text) {
    Context& slot = CONTEXT();
    std::string old = std::exchange(slot.text, std::move(text));
    slot.kind = kind;
    // `old` is freed here, after the new content is in place.
}

void empty_result_slot() {
    Context& slot = CONTEXT();
    if (slot.kind == ContextKind::Empty) return;
    fill_result_slot(ContextKind::Empty, std::string());
}

const char* result_slot_text(ContextKind kind) {
    const Context& slot = CONTEXT();
    if (kind == ContextKind::Empty || slot.kind != kind) return nullptr;
    return slot.text.c_str();
}

}  // namespace sorvel
