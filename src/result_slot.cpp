// The per-thread result slot.
#include "result_slot.h"

#include <utility>

namespace sorvel {

void fill_result_slot(ContextKind kind, std::string text) {
    Context& slot = result_slot();
    std::string old = std::exchange(slot.text, std::move(text));
    slot.kind = kind;
    // `old` is freed here, after the new content is in place.
}

const char* result_slot_text(ContextKind kind) {
    const Context& slot = result_slot();
    if (kind == ContextKind::Empty || slot.kind != kind) return nullptr;
    return slot.text.c_str();
}

}  // namespace sorvel
