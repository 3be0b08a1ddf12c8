// Peak memory while one 16 MiB event is recorded, seen two ways: the
// process's peak resident size (reset just before the call) and a counting
// allocator that this program puts in front of the C library's malloc, which
// the shared library's allocations also reach. Run once per process.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "events.h"
#include "ratio.h"
#include "sorvel.h"
#include "temp_home.h"

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<long> live_bytes{0};
std::atomic<long> peak_bytes{0};

void count(void* p) {
    if (p == nullptr) return;
    const long now = live_bytes.fetch_add(static_cast<long>(malloc_usable_size(p))) +
                     static_cast<long>(malloc_usable_size(p));
    long peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void uncount(void* p) {
    if (p != nullptr) live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) noexcept {
    void* p = __libc_malloc(n);
    count(p);
    return p;
}
void free(void* p) noexcept {
    uncount(p);
    __libc_free(p);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    void* p = __libc_calloc(n, size);
    count(p);
    return p;
}
void* realloc(void* old, std::size_t n) noexcept {
    uncount(old);
    void* p = __libc_realloc(old, n);
    if (p != nullptr) {
        count(p);
    } else if (n != 0) {
        count(old);  // failed: the old block is still live
    }
    return p;
}
void* memalign(std::size_t align, std::size_t n) noexcept {
    void* p = __libc_memalign(align, n);
    count(p);
    return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
    void* p = memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace sorvel::bench {
namespace {

constexpr std::size_t EVENT_BYTES = 16u << 20;

// kB figures from /proc/self/status, e.g. "VmHWM:".
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    }
    return -1;
}

// Sets the peak resident size back to the current one (Linux 4.0 and later).
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::string make_event(const std::string& shape) {
    std::string text;
    text.reserve(EVENT_BYTES + 4096);
    if (shape == "records") {
        // Many small records: the shape of a batch a host might send.
        text = "{\"kind\":\"batch\",\"items\":[";
        for (uint32_t seq = 0; text.size() < EVENT_BYTES - 256; ++seq) {
            if (seq > 0) text += ',';
            text += small_event(seq);
        }
        text += "]}";
    } else if (shape == "strings") {
        // Log lines of about 1 KiB.
        text = "{\"lines\":[";
        const std::string chunk(1000, 'x');
        for (uint32_t i = 0; text.size() < EVENT_BYTES - 2048; ++i) {
            if (i > 0) text += ',';
            text += '"';
            text += std::to_string(i);
            text += chunk;
            text += '"';
        }
        text += "]}";
    } else if (shape == "numbers") {
        // Short numbers: the most nodes per byte.
        text = "[";
        for (uint32_t i = 0; text.size() < EVENT_BYTES - 64; ++i) {
            if (i > 0) text += ',';
            text += std::to_string(i % 1000);
        }
        text += "]";
    }
    return text;
}

int run(const std::string& shape) {
    TempHome home;
    const std::string text = make_event(shape);
    if (text.empty()) {
        std::fprintf(stderr, "bench_memory: unknown shape %s\n", shape.c_str());
        return 2;
    }
    int32_t status = -1;
    // A first small record sets up the thread's state and the directory.
    const std::string small = small_event(1);
    if (sorvel_event(small.data(), small.size(), &status) != 0) return 1;

    const bool reset = reset_peak_rss();
    const long rss_before = status_kib("VmRSS:");
    const long hwm_before = status_kib("VmHWM:");
    const long heap_before = live_bytes.load();
    peak_bytes.store(heap_before);

    const int32_t rc = sorvel_event(text.data(), text.size(), &status);

    const long hwm_after = status_kib("VmHWM:");
    const long heap_peak = peak_bytes.load();
    if (rc != 0) {
        std::fprintf(stderr, "bench_memory: sorvel_event returned %d\n", rc);
        return 1;
    }
    // Without the reset the old peak may hide part of the call's: say so.
    const long base_kib = reset ? rss_before : hwm_before;
    const double rss_ratio =
        static_cast<double>(hwm_after - base_kib) * 1024.0 / static_cast<double>(text.size());
    const double heap_ratio = static_cast<double>(heap_peak - heap_before) / static_cast<double>(text.size());
    std::printf("memory %-7s event %zu B: peak RSS +%ld KiB (%s), heap peak +%ld KiB -> %.2fx / %.2fx\n",
                shape.c_str(), text.size(), hwm_after - base_kib,
                reset ? "peak reset before the call" : "no peak reset: lower bound",
                (heap_peak - heap_before) / 1024, rss_ratio, heap_ratio);
    const std::string name = "5. peak memory / event size, 16 MiB " + shape;
    const std::string figure = times_text(rss_ratio) + " (heap " + times_text(heap_ratio) + ")";
    if (shape == "records") {
        print_row(name, figure, "<= 4.00x", rss_ratio <= 4.0 ? "yes" : "no");
    } else {
        print_row(name, figure, "report", "-");
    }
    return 0;
}

}  // namespace
}  // namespace sorvel::bench

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_memory records|strings|numbers\n");
        return 2;
    }
    return sorvel::bench::run(argv[1]);
}
