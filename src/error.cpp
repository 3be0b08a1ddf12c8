// Status codes and message templates of the entry points' failures.
#include "error.h"

#include "result_slot.h"
#include "../include/sorvel.h"

namespace sorvel {

// Maps an Error's kind to a status code and a text; report_error uses both, storing the text in
// the result slot before it hands back the status.
int32_t Error::status() const {
    switch (kind_) {
        case Kind::Json:
            return SORVEL_INVALID_ARGS;
        case Kind::Io:
            return SORVEL_IO_ERROR;
        case Kind::NotInitialized:
            return SORVEL_NOT_INITIALIZED;
    }
    // Reached only if kind_ holds none of the enumerators; a new kind needs a case here and in
    // message().
    return SORVEL_IO_ERROR;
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
    fill_result_slot(ContextKind::ErrorMsg, error.message());
    return error.status();
}

}  // namespace sorvel
