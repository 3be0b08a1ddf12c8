// The per-thread result slot: the only way text reaches the host.
#pragma once

#include <cstdint>
#include <string>

#include "platform/late_thread_local.h"

namespace sorvel {

// What the calling thread's slot holds.
enum class ContextKind : uint8_t { Empty, ErrorMsg, SensorConfig, Modification, RuntimeInfo };

struct Context {
    ContextKind kind = ContextKind::Empty;
    std::string text;  // NUL-terminated by std::string; never holds a NUL itself
};

// One per thread, created empty on first touch and destroyed with the
// thread; calls after that, from the thread's exit destructors, get a new
// empty one on the heap.
inline Context& result_slot() { return platform::LateThreadLocal<Context>::get(); }

// Puts new content in the slot; the old text is freed after it is replaced.
void fill_result_slot(ContextKind kind, std::string text);
// Inline: every successful event empties the slot, which is almost always
// empty already.
inline void empty_result_slot() {
    Context& slot = result_slot();
    if (slot.kind != ContextKind::Empty) [[unlikely]]
        fill_result_slot(ContextKind::Empty, std::string());
}
// The slot's text when it holds `kind`, else null. Never changes the slot.
const char* result_slot_text(ContextKind kind);

}  // namespace sorvel
