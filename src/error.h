// The entry points' failure: its kind decides both the status code and the
// message the host reads from the result slot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace sorvel {

class Error {
public:
    enum class Kind : uint8_t { Json, Io, NotInitialized };

    static Error json(std::string display) { return Error(Kind::Json, std::move(display)); }
    static Error io(std::string display) { return Error(Kind::Io, std::move(display)); }
    static Error not_initialized() { return Error(Kind::NotInitialized, {}); }

    Kind kind() const { return kind_; }
    // SORVEL_INVALID_ARGS, SORVEL_IO_ERROR or SORVEL_NOT_INITIALIZED.
    int32_t status() const;
    // "Invalid arguments: {}", "I/O error: {}" or "Not initialized".
    std::string message() const;

private:
    Error(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}
    Kind kind_;
    std::string display_;
};

// Puts the error's message in the calling thread's result slot and returns
// its status.
int32_t report_error(const Error& error);

}  // namespace sorvel
