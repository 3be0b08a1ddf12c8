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

// The measured event shapes: a host record, a value-dense array, a list of
// file paths, a batch of records (each as a sketch of the path's worst
// cases), and what a Python host sends through json.dumps with its default
// separators and ASCII escapes.
struct ShapedEvent {
    const char* label;
    const char* goal;  // "<= 1.10x"
    double limit;
    std::string text;
};

// a: 111 bytes, keys in host order, one double.
inline std::string shape_host_record() {
    return "{\"name\":\"import\",\"module\":\"os.path\",\"kind\":\"call\",\"user\":\"svc-batch\",\"pid\":"
           "4242,"
           "\"args\":[\"arg\",1,2.5,true,null]}";
}

// b: about 4 KiB of one short array row repeated.
inline std::string shape_dense_array() {
    std::string out = "[";
    for (int i = 0; i < 186; ++i) {
        if (i > 0) out += ',';
        out += "\"arg\",1,2.5,true,null";
    }
    return out + "]";
}

// c: about 4 KiB of module paths.
inline std::string shape_file_list() {
    static const char* const packages[] = {"numpy/core",          "numpy/linalg",      "pandas/core/arrays",
                                           "scipy/sparse/linalg", "requests/adapters", "urllib3/util",
                                           "yaml/constructor",    "email/mime",        "json/decoder",
                                           "asyncio/base_events"};
    static const char* const modules[] = {
        "_multiarray_umath", "fromnumeric", "_methods", "numerictypes",  "arrayprint", "shape_base",
        "defchararray",      "records",     "memmap",   "function_base", "getlimits",  "overrides"};
    uint32_t state = 7;
    auto next = [&state](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    const std::string head = "{\"kind\":\"fileslist\",\"files\":[";
    std::string items;
    for (;;) {
        std::string item = "\"/usr/lib/python3/dist-packages/";
        item += packages[next(10)];
        item += '/';
        item += modules[next(12)];
        item += ".py\"";
        if (head.size() + items.size() + 1 + item.size() + 2 > 4096) break;
        if (!items.empty()) items += ',';
        items += item;
    }
    return head + items + "]}";
}

inline std::string http_record(uint32_t seq) {
    char buf[256];
    const int n = std::snprintf(
        buf, sizeof buf,
        "{\"kind\":\"http\",\"method\":\"%s\",\"path\":\"/api/v1/items/%05u\",\"status\":%u,"
        "\"duration_ms\":%u.%u,\"ok\":%s,\"user\":\"u-%04u\",\"cpu\":0.%03u}",
        seq % 3 == 0 ? "PUT" : "GET", (seq * 7919) % 100000, seq % 5 == 0 ? 404u : 200u, seq % 97 + 1,
        seq % 9 + 1, seq % 5 == 0 ? "false" : "true", (seq * 31) % 10000, (seq * 37) % 1000 + 1);
    return std::string(buf, static_cast<std::size_t>(n));
}

// d: about 4 KiB, a batch of 128-byte HTTP records.
inline std::string shape_record_batch() {
    const std::string head = "{\"kind\":\"batch\",\"items\":[";
    std::string items;
    for (uint32_t seq = 0;; ++seq) {
        const std::string r = http_record(seq);
        if (head.size() + items.size() + 1 + r.size() + 2 > 4096) break;
        if (!items.empty()) items += ',';
        items += r;
    }
    return head + items + "]}";
}

// p: json.dumps of a logging record as a Python host builds it: ", " and
// ": ", nested objects, non-ASCII text as \u escapes, other escapes, and
// time.time() with its 17 significant digits.
inline std::string shape_python_host() {
    return "{\"event\": \"http.request\", \"created\": 1734336000.1234567, \"msecs\": 123.45670509338379, "
           "\"logger\": {\"name\": \"app.views\", \"level\": \"INFO\", \"pid\": 4242, \"thread\": "
           "140245127345920}, "
           "\"msg\": \"GET /api/v1/caf\\u00e9s?q=na\\u00efve \\\"quoted\\\"\\nsecond line\", "
           "\"user\": {\"name\": \"Jos\\u00e9 M\\u00fcller\", \"id\": 1017, \"roles\": [\"admin\", "
           "\"dev\"]}, "
           "\"timings\": {\"db\": 0.0123, \"render\": 1.5, \"total\": 17.253}, \"ok\": true, \"extra\": "
           "null}";
}

inline std::vector<ShapedEvent> event_shapes() {
    return {{"a", "<= 1.10x", 1.10, shape_host_record()},
            {"b", "<= 1.30x", 1.30, shape_dense_array()},
            {"c", "<= 1.15x", 1.15, shape_file_list()},
            {"d", "<= 1.30x", 1.30, shape_record_batch()},
            {"p", "<= 1.10x", 1.10, shape_python_host()}};
}

// What each shape is, for the table.
inline const char* shape_description(const std::string& label) {
    if (label == "a") return "a: 111 B host record";
    if (label == "b") return "b: 4 KiB value-dense array";
    if (label == "c") return "c: 4 KiB file paths";
    if (label == "d") return "d: 4 KiB record batch";
    return "p: Python json.dumps record";
}

}  // namespace sorvel::bench
