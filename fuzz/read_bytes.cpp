// Fuzz entry point: check_read_bytes on each input (see checks.h).
#include <cstddef>
#include <cstdint>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    sorvel::fuzz::check_read_bytes(data, size);
    return 0;
}
