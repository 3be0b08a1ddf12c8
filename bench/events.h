// Deterministic event texts for the benchmarks: compact, with keys in the
// order a host program writes them (not sorted), so the library has to put
// them in order as it would for real events.
#pragma once

#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>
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

// Shapes of our own beside the handed-over ones, so that a gain shows as
// the pass's and not the shapes': an agent's trace with text in several
// scripts and long doubles, a small log record with an escaped quote, and a
// deeply nested configuration. Keys in host order, as the others.
inline std::string shape_trace() {
    static const char* const roles[] = {"assistant", "tool", "user"};
    static const char* const texts[] = {
        "R\\u00e9sum\\u00e9 der Ergebnisse f\\u00fcr \\u201eZ\\u00fcrich\\u201c: 3 Treffer",
        "\\u65e5\\u672c\\u8a9e\\u306e\\u30c6\\u30ad\\u30b9\\u30c8\\u3092\\u8981\\u7d04",
        "\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442, \\u043c\\u0438\\u0440 \\u2014 checked \\u2713",
        "search(\\\"caf\\u00e9 near me\\\") returned 12 results \\ud83d\\ude00"};
    std::string out = "{\"trace_id\":\"4bf92f3577b34da6a3ce929d0e0e4736\",\"agent\":\"planner\",\"steps\":[";
    for (uint32_t i = 0;; ++i) {
        char buf[512];
        const int n = std::snprintf(
            buf, sizeof buf,
            "{\"step\":%u,\"role\":\"%s\",\"content\":\"%s\",\"t\":1734336%03u.%06u,"
            "\"latency_s\":0.%07u,\"score\":-%u.%013llu,\"tokens\":{\"prompt\":%u,\"completion\":%u},"
            "\"tool\":null}",
            i, roles[i % 3], texts[i % 4], 100 + i * 7, 123457 + i * 104729, 421337 + i * 7919, i % 7 + 1,
            1234567890123ULL + i * 982451653ULL, 812 + i * 37, 45 + i * 3);
        std::string step(buf, static_cast<std::size_t>(n));
        if (out.size() + step.size() + 3 > 3700) break;
        if (i > 0) out += ',';
        out += step;
    }
    return out + "]}";
}

inline std::string shape_log_record() {
    return "{\"level\":\"warning\",\"logger\":\"app.db\",\"msg\":\"slow query\",\"elapsed_ms\":1234.5,"
           "\"rows\":17,\"query\":\"SELECT * FROM \\\"users\\\" WHERE id = ?\",\"thread\":\"MainThread\","
           "\"ts\":1734336000.25}";
}

// Seven levels of sections, each with a few settings and two subsections
// below the fourth level.
inline void config_section(std::string& out, int depth, uint32_t& seq) {
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf,
                                "{\"name\":\"section-%u\",\"enabled\":%s,\"timeout_s\":%u.%u,\"retries\":%u",
                                seq, seq % 2 == 0 ? "true" : "false", seq % 30 + 1, seq % 9 + 1, seq % 5);
    out.append(buf, static_cast<std::size_t>(n));
    ++seq;
    if (depth < 7) {
        const int children = depth < 4 ? 1 : 2;
        out += ",\"children\":[";
        for (int c = 0; c < children && depth < 7; ++c) {
            if (c > 0) out += ',';
            config_section(out, depth + 1, seq);
        }
        out += ']';
    }
    out += ",\"labels\":{\"tier\":\"backend\",\"owner\":\"team-a\"}}";
}

inline std::string shape_deep_config() {
    std::string out = "{\"version\":3,\"service\":";
    uint32_t seq = 0;
    config_section(out, 0, seq);
    return out + "}";
}

// Our own shapes, by label.
inline std::vector<std::pair<const char*, std::string>> own_shapes() {
    return {{"t", shape_trace()}, {"l", shape_log_record()}, {"g", shape_deep_config()}};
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
