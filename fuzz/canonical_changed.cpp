// Fuzz entry point: check_canonical_changed on each input (see checks.h).
#include <cstddef>
#include <cstdint>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    sorvel::fuzz::check_canonical_changed(data, size);
    return 0;
}
