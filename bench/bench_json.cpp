// The JSON engine against RapidJSON and simdjson (read, then write compact text, in
// memory) and the growth of reading time with the size of an object.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "events.h"
#include "json/reader.h"
#include "json/transcode.h"
#include "support/compact_json.h"
#include "json/writer.h"
#include "ratio.h"

namespace sorvel::bench {
namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_json: %s\n", what.c_str());
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shape is one or more documents, each read and written on its own.
struct Shape {
    std::string name;
    std::vector<std::string> docs;
    std::vector<simdjson::padded_string> padded;  // the reference needs padding
    std::size_t bytes = 0;
};

Shape make_shape(std::string name, std::vector<std::string> docs) {
    Shape s{std::move(name), std::move(docs), {}, 0};
    for (const auto& d : s.docs) {
        s.padded.emplace_back(d);
        s.bytes += d.size();
    }
    return s;
}

// Sinks keep the optimiser from dropping the work.
std::size_t sink = 0;

// Text to text in one pass: what the event path does.
struct Ours {
    std::string out;
    void run(const Shape& s) {
        for (const auto& d : s.docs) {
            out.clear();
            auto done = test_support::append_compact_json(out, d.data(), d.size());
            if (!done) fail("our reader refused " + s.name + ": " + done.error().display());
            sink += out.size();
        }
    }
};

// Through the value tree: read into values, then write them.
struct OursValues {
    std::string out;
    void run(const Shape& s) {
        for (const auto& d : s.docs) {
            auto v = json::parse_json_bytes(d.data(), d.size());
            if (!v) fail("our reader refused " + s.name + ": " + v.error().display());
            out.clear();
            json::append_json(out, *v);
            sink += out.size();
        }
    }
};

template <unsigned Flags>
struct Rapid {
    rapidjson::StringBuffer buffer;
    void run(const Shape& s) {
        for (const auto& d : s.docs) {
            rapidjson::Document doc;
            doc.Parse<Flags>(d.data(), d.size());
            if (doc.HasParseError()) fail("RapidJSON refused " + s.name);
            buffer.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            doc.Accept(writer);
            sink += buffer.GetSize();
        }
    }
};

struct Simd {
    simdjson::dom::parser parser;
    void run(const Shape& s) {
        for (const auto& d : s.padded) {
            simdjson::dom::element root;
            if (parser.parse(d).get(root) != simdjson::SUCCESS) fail("simdjson refused " + s.name);
            sink += simdjson::minify(root).size();
        }
    }
};

void compare_peers(const Shape& shape, int rounds) {
    Ours ours;
    OursValues values;
    Rapid<rapidjson::kParseDefaultFlags> rapid;
    Rapid<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag> rapid_exact;
    Simd simd;
    // Both of our paths must give the same text, or the faster one is
    // skipping work.
    for (const auto& d : shape.docs) {
        Shape one = make_shape(shape.name, {d});
        ours.run(one);
        values.run(one);
        if (ours.out != values.out)
            fail("the one-pass text differs from the text through values: " + shape.name);
    }
    const long reps = calibrate([&] { ours.run(shape); }, 0.02);
    auto repeat = [reps, &shape](auto& engine) {
        return [reps, &shape, &engine] {
            for (long i = 0; i < reps; ++i)
                engine.run(shape);
        };
    };
    const Rounds t =
        alternate(rounds, {repeat(ours), repeat(values), repeat(rapid), repeat(rapid_exact), repeat(simd)});
    // Throughput ratios: the peer's time over ours.
    const double vs_rapid = median_ratio(t, 2, 0);
    const double values_vs_rapid = median_ratio(t, 2, 1);
    const double vs_exact = median_ratio(t, 3, 0);
    const double simd_vs_rapid = median_ratio(t, 2, 4);
    auto mbps = [&](std::size_t which) {
        return static_cast<double>(shape.bytes) * reps / median_time(t, which) / 1e6;
    };
    std::printf(
        "json %-13s %8zu B: ours %.0f MB/s (through values %.0f MB/s), RapidJSON %.0f MB/s "
        "(exact numbers and UTF-8 check: %.0f MB/s, ours %.2fx), simdjson %.0f MB/s\n",
        shape.name.c_str(), shape.bytes, mbps(0), mbps(1), mbps(2), mbps(3), vs_exact, mbps(4));
    print_row("2. JSON read+write / RapidJSON, " + (shape.name == "events" ? "120 B events" : shape.name),
              times_text(vs_rapid) + " (through values " + times_text(values_vs_rapid) + "; simdjson " +
                  times_text(simd_vs_rapid) + ")",
              ">= 1.00x", vs_rapid >= 1.0 ? "yes" : "no");
}

// An object of n members whose keys arrive in shuffled order, so that the
// reader really has to sort them, or already in order.
std::string object_text(std::size_t n, bool shuffled = true) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::mt19937 rng(12345);
    if (shuffled) std::shuffle(order.begin(), order.end(), rng);
    std::string text = "{";
    char buf[32];
    for (std::size_t i = 0; i < n; ++i) {
        const int len =
            std::snprintf(buf, sizeof buf, "%s\"m%07u\":%u", i ? "," : "", order[i], order[i] % 1000);
        text.append(buf, static_cast<std::size_t>(len));
    }
    text += "}";
    return text;
}

void growth(int rounds) {
    // Freed memory goes back to the free lists, never to the system: a large
    // object is then read into memory as warm as the small ones reuse, and
    // the figure shows the reading's growth rather than the page faults of
    // fresh memory (linear, and the same for every reader).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
    constexpr std::size_t base_n = 1000;
    const std::string base = object_text(base_n);
    std::vector<json::JsonValue> kept;
    std::vector<std::unique_ptr<rapidjson::Document>> kept_rapid;
    auto read = [&kept](const std::string& text) {
        auto v = json::parse_json_bytes(text.data(), text.size());
        if (!v) fail("our reader refused a large object: " + v.error().display());
        kept.push_back(std::move(*v));
    };
    // The peer keeps members in input order and never sorts: its growth is
    // what memory and caches alone cost on this machine.
    auto read_rapid = [&kept_rapid](const std::string& text) {
        auto doc = std::make_unique<rapidjson::Document>();
        doc->Parse(text.data(), text.size());
        if (doc->HasParseError()) fail("RapidJSON refused a large object");
        kept_rapid.push_back(std::move(doc));
    };
    const std::string base_sorted = object_text(base_n, false);
    // The event path reads in one pass to text; it sorts members too.
    std::string one_pass_out;
    auto one_pass = [&one_pass_out](const std::string& text) {
        one_pass_out.clear();
        if (!test_support::append_compact_json(one_pass_out, text.data(), text.size()))
            fail("one-pass read refused");
    };
    std::string per_member = "per-member read time:";
    double last_ratio = 0;
    double last_rapid = 0;
    double last_sorted = 0;
    double last_one_pass = 0;
    for (std::size_t n = 10000; n <= 1000000; n *= 10) {
        const std::string big = object_text(n);
        const std::string big_sorted = object_text(n, false);
        const std::size_t copies = n / base_n;
        kept.reserve(copies);
        kept_rapid.reserve(copies);
        auto many = [copies](auto& reader, const std::string& text) {
            return [copies, &reader, &text] {
                for (std::size_t i = 0; i < copies; ++i)
                    reader(text);
            };
        };
        // Equal members on both sides of each pair; values are freed untimed.
        // Our own reader on keys that arrive in order needs no sorting: its
        // growth is what the larger tree alone costs.
        const Rounds t = alternate(rounds,
                                   {many(read, base), [&] { read(big); }, many(read_rapid, base),
                                    [&] { read_rapid(big); }, many(read, base_sorted),
                                    [&] { read(big_sorted); }, many(one_pass, base), [&] { one_pass(big); }},
                                   [&] {
                                       kept.clear();
                                       kept_rapid.clear();
                                   });
        last_ratio = median_ratio(t, 1, 0);
        last_rapid = median_ratio(t, 3, 2);
        last_sorted = median_ratio(t, 5, 4);
        last_one_pass = median_ratio(t, 7, 6);
        if (n == 10000) {
            per_member += " 10^3 " + fixed(median_time(t, 0) / static_cast<double>(n) * 1e9, 1) + " ns,";
        }
        int e = 0;
        for (std::size_t k = n; k > 1; k /= 10)
            ++e;
        // The one pass's own times: its ratio also moves when only the small
        // objects get faster.
        per_member +=
            " 10^" + std::to_string(e) + " " + fixed(median_time(t, 1) / static_cast<double>(n) * 1e9, 1) +
            " ns (" + times_text(last_ratio) + ", one pass to text " + times_text(last_one_pass) + " = " +
            fixed(median_time(t, 7) / static_cast<double>(n) * 1e9, 1) + " / " +
            fixed(median_time(t, 6) / static_cast<double>(n) * 1e9, 1) + " ns" + "; keys in order " +
            times_text(last_sorted) + ", RapidJSON " + times_text(last_rapid) + "),";
    }
    per_member.pop_back();
    std::printf("%s\n", per_member.c_str());
    // n log n from 10^3 to 10^6 members doubles the per-member cost.
    print_row("5. read time per member, 10^6 / 10^3 members",
              times_text(last_ratio) + " (one pass to text " + times_text(last_one_pass) +
                  "; keys in order " + times_text(last_sorted) + ", RapidJSON " + times_text(last_rapid) +
                  ")",
              "<= 2.00x (n log n)", last_ratio <= 2.0 && last_one_pass <= 2.0 ? "yes" : "no");
}

std::string data_dir() {
    const char* env = std::getenv("SORVEL_BENCH_DATA");
    return env != nullptr && *env != '\0' ? env : SORVEL_BENCH_DATA;
}

}  // namespace
}  // namespace sorvel::bench

int main(int argc, char** argv) {
    using namespace sorvel::bench;
    const std::string dir = data_dir();
    std::vector<Shape> shapes;
    for (const char* name : {"twitter", "canada", "citm_catalog"}) {
        shapes.push_back(make_shape(name, {read_file(dir + "/" + name + ".json")}));
    }
    std::vector<std::string> events;
    for (uint32_t seq = 0; seq < 2000; ++seq)
        events.push_back(small_event(seq));
    shapes.push_back(make_shape("events", std::move(events)));

    // "profile <ours|values|rapidjson> <shape> <repetitions>": one engine
    // alone, for perf or callgrind.
    if (argc == 5 && std::string(argv[1]) == "profile") {
        const std::string engine = argv[2];
        const long reps = std::atol(argv[4]);
        for (const Shape& s : shapes) {
            if (s.name != argv[3]) continue;
            Ours ours;
            OursValues values;
            Rapid<rapidjson::kParseDefaultFlags> rapid;
            for (long i = 0; i < reps; ++i) {
                if (engine == "ours") {
                    ours.run(s);
                } else if (engine == "values") {
                    values.run(s);
                } else {
                    rapid.run(s);
                }
            }
            return 0;
        }
        fail("no shape named " + std::string(argv[3]));
    }
    if (argc == 2 && std::string(argv[1]) == "growth") {
        growth(11);
        return 0;
    }
    const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 21;
    for (const Shape& s : shapes)
        compare_peers(s, rounds);
    growth(rounds > 11 ? 11 : rounds);
    return 0;
}
