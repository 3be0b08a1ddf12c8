// Status codes and message templates of the entry points' failures.
#include "error.h"

#include "result_slot.h"

namespace sorvel {

// Maps a failure's kind to a status and a message; report_error stores the message in the result
// slot and returns the status to its caller.
int32_t Error::status() const {
    switch (kind_) {
        case Kind::Json:
            return 2;
        case Kind::Io:
            return 4;
        case Kind::NotInitialized:
            return 1;
    }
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

// A Json error with display "x" leaves "Invalid arguments: x" in the slot and returns 2.
int32_t report_error(const Error& error) {
    fill_result_slot(ContextKind::ErrorMsg, error.message());
    return error.status();
}

}  // namespace sorvel
