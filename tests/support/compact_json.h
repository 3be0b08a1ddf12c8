// The transcoder into a std::string, with working space of the calling
// thread, for the tests, the fuzz checks and the benchmarks.
#pragma once

#include <cstddef>
#include <string>

#include "json/transcode.h"

namespace sorvel::test_support {

inline Expected<void, json::JsonError> append_compact_json(std::string& out, const char* data,
                                                           std::size_t length) {
    struct Space {
        json::TextBuffer text;
        json::TranscodeScratch scratch;
    };
    thread_local Space space;
    space.text.clear();
    auto r = json::append_compact_json(space.text, space.scratch, data, length);
    if (r) out.append(space.text.data(), space.text.size());
    // Only the working space goes back, as on the event path.
    space.scratch.release_if_large();
    return r;
}

}  // namespace sorvel::test_support
