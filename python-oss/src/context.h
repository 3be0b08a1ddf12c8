// The per-thread result slot through which text reaches the host, and the
// entry points' error type with its message templates.
#pragma once

#include <cstdint>
#include <string>

namespace sorvel {

// What the calling thread's slot holds.
enum class ContextKind : uint8_t { Empty, ErrorMsg, SensorConfig, Modification, RuntimeInfo };

struct Context {
    ContextKind kind = ContextKind::Empty;
    std::string text;  // NUL-terminated by std::string; never holds a NUL itself
};

// One per thread, created empty on first touch and destroyed with the thread.
Context& CONTEXT();

// Puts new content in the slot; the old text is freed after it is replaced.
void replace_context(ContextKind kind, std::string text);
void empty_context();
// The slot's text when it holds `kind`, else null. Never changes the slot.
const char* context_text(ContextKind kind);

// The entry points' failure: the kind decides both the status and the
// message template.
class Error {
public:
    enum class Kind : uint8_t { Json, Io, NotInitialized };

    static Error json(std::string display) { return Error(Kind::Json, std::move(display)); }
    static Error io(std::string display) { return Error(Kind::Io, std::move(display)); }
    static Error not_initialized() { return Error(Kind::NotInitialized, {}); }

    Kind kind() const { return kind_; }
    // 2, 4 or 1.
    int32_t status() const;
    // "Invalid arguments: {}", "I/O error: {}" or "Not initialized".
    std::string message() const;

private:
    Error(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}
    Kind kind_;
    std::string display_;
};

// Puts the error's message in the calling thread's slot and returns its status.
int32_t report_error(const Error& error);

}  // namespace sorvel
