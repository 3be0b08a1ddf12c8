// Fuzz entry point: check_write_read on each input (see checks.h).
#include <cstddef>
#include <cstdint>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    sorvel::fuzz::check_write_read(data, size);
    return 0;
}
