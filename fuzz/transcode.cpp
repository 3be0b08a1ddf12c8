// Fuzz entry point: check_transcode on each input (see checks.h).
#include <cstddef>
#include <cstdint>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    sorvel::fuzz::check_transcode(data, size);
    return 0;
}
