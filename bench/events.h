// Deterministic event texts for the benchmarks: compact, with keys in the
// order a host program writes them (not sorted), so the library has to put
// them in order as it would for real events.
#pragma once

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel::bench {

// A typical small event of about 120 bytes; `seq` varies the numbers and
// texts without changing the length much.
inline std::string small_event(uint32_t seq) {
    char buf[256];
    const int n =
        std::snprintf(buf, sizeof buf,
                      "{\"kind\":\"http.request\",\"method\":\"%s\",\"path\":\"/api/v1/items/%05u\","
                      "\"status\":%u,\"duration_ms\":%u.%u,\"ok\":%s,\"user\":\"u-%04u\"}",
                      seq % 3 == 0 ? "PUT" : "GET", seq % 100000, seq % 5 == 0 ? 404u : 200u, seq % 97 + 1,
                      seq % 9 + 1, seq % 5 == 0 ? "false" : "true", seq % 10000);
    return std::string(buf, static_cast<std::size_t>(n));
}

// An event of at least `target` bytes: a batch of small events.
inline std::string batch_event(std::size_t target) {
    std::string out = "{\"kind\":\"batch\",\"items\":[";
    const std::string tail = "]}";
    for (uint32_t seq = 0;; ++seq) {
        if (seq > 0) out += ',';
        out += small_event(seq);
        if (out.size() + tail.size() >= target) break;
    }
    out += tail;
    return out;
}

// The event sizes of the event-path rows.
struct SizedEvent {
    const char* label;
    std::string text;
};

inline std::vector<SizedEvent> event_sizes() {
    return {{"120 B", small_event(4217)}, {"4 KiB", batch_event(4096)}, {"64 KiB", batch_event(65536)}};
}

}  // namespace sorvel::bench
