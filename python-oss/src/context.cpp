// The per-thread result slot and the error messages placed in it.
#include "context.h"

#include <utility>

namespace sorvel {

// Holds one text per thread, tagged with its kind: writers replace both together, and context_text
// lends a pointer into the stored string, which dangles once replace_context runs again on that
// thread. Errors use the same slot, so reporting one displaces any earlier result.
Context& CONTEXT() {
    thread_local Context slot;
    return slot;
}

void replace_context(ContextKind kind, std::string text) {
    Context& slot = CONTEXT();
    std::string old = std::exchange(slot.text, std::move(text));
    slot.kind = kind;
    // `old` is freed here, after the new content is in place.
}

void empty_context() {
    Context& slot = CONTEXT();
    if (slot.kind == ContextKind::Empty) return;
    replace_context(ContextKind::Empty, std::string());
}

const char* context_text(ContextKind kind) {
    const Context& slot = CONTEXT();
    // Asking for Empty gives null even when the slot is empty, so its blank string is never lent
    // out.
    if (kind == ContextKind::Empty || slot.kind != kind) return nullptr;
    return slot.text.c_str();
}

int32_t Error::status() const {
    switch (kind_) {
        case Kind::Json:
            return 2;
        case Kind::Io:
            return 4;
        case Kind::NotInitialized:
            return 1;
    }
    // Every enumerator returns above; a kind_ outside them counts as an I/O failure.
    return 4;
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::Json:
            return "Invalid arguments: " + display_;
        case Kind::Io:
            return "I/O error: " + display_;
        case Kind::NotInitialized:
            return "Not initialized";
    }
    return display_;
}

int32_t report_error(const Error& error) {
    replace_context(ContextKind::ErrorMsg, error.message());
    return error.status();
}

}  // namespace sorvel
