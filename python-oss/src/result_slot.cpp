// The per-thread result slot.
#include "result_slot.h"

#include <utility>

namespace sorvel {

Context& CONTEXT() {
    thread_local Context slot;
    return slot;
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
