// Threaded stress of the C interface, run plain, under AddressSanitizer (leaks
// checked at exit) and under ThreadSanitizer:
//   thread_stress concurrent       every entry point from many threads at once,
//                                  with rolls and trims while others write
//   thread_stress short-lived N    N threads, each writing one event and ending
//   thread_stress thread-exit      calls from a host's own thread-exit
//                                  destructors, after the library's own
//                                  per-thread state is gone
// Both check the spool afterwards and exit non-zero on any fault.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sorvel.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int> failures{0};

#define EXPECT(cond, ...)                                                   \
    do {                                                                    \
        if (!(cond) && failures.fetch_add(1) < 20) {                        \
            std::fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                              \
            std::fputc('\n', stderr);                                       \
        }                                                                   \
    } while (0)

// A private HOME for the run, removed at the end.
struct ScratchHome {
    sorvel::test_support::TempDir dir;
    ScratchHome() { setenv("HOME", dir.path().c_str(), 1); }
    fs::path spool() const { return fs::path(dir.path()) / ".kelvane" / "event-spool"; }
};

std::string last_error() {
    const char* msg = nullptr;
    sorvel_last_error_msg(&msg);
    return msg == nullptr ? std::string("<null>") : std::string(msg);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The number after `"key":` in a spool line, or -1.
long long field(const std::string& line, const char* key) {
    const std::string needle = std::string("\"") + key + "\":";
    const auto at = line.find(needle);
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + needle.size(), nullptr, 10);
}

struct Spool {
    // Sequence numbers per writer, file by file in generation order.
    std::map<long long, std::vector<long long>> seqs_by_thread;
    uint64_t total_bytes = 0;
    long long lines = 0;
};

// "python-<pid>-<thread>.<generation>.ndjson" -> ("python-<pid>-<thread>", generation)
std::pair<std::string, unsigned long> file_key(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto last = name.rfind('.');
    const auto dot = name.rfind('.', last - 1);
    return {name.substr(0, dot), std::strtoul(name.c_str() + dot + 1, nullptr, 10)};
}

// Reads every spool file; each line must be one whole record.
Spool read_spool(const fs::path& dir) {
    Spool out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        files.push_back(e.path());
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return file_key(a) < file_key(b); });
    for (const auto& path : files) {
        const std::string content = sorvel::test_support::read_file(path);
        out.total_bytes += content.size();
        EXPECT(content.empty() || content.back() == '\n', "%s does not end with a line feed", path.c_str());
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string line = content.substr(start, end - start);
            start = end + 1;
            ++out.lines;
            EXPECT(starts_with(line, "{\"event\":") && line.ends_with("+00:00\"}"), "torn line in %s: %.80s",
                   path.c_str(), line.c_str());
            EXPECT(line.find("{\"event\":", 1) == std::string::npos, "merged records in %s: %.80s",
                   path.c_str(), line.c_str());
            const long long t = field(line, "t");
            if (t >= 0) out.seqs_by_thread[t].push_back(field(line, "seq"));
        }
    }
    return out;
}

void concurrent() {
    ScratchHome home;
    constexpr int kWriters = 12;
    constexpr int kInitThreads = 3;
    constexpr int kEventsPerWriter = 320;
    // About 4 KiB per record: every writer rolls once and the spool is
    // trimmed while the others go on writing.
    const std::string pad(4000, 'p');

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int seq = 0; seq < kEventsPerWriter; ++seq) {
                const std::string ev = "{\"t\":" + std::to_string(t) + ",\"seq\":" + std::to_string(seq) +
                                       ",\"pad\":\"" + pad + "\"}";
                int32_t status = 77;
                const int32_t rc = sorvel_event(ev.data(), ev.size(), &status);
                EXPECT(rc == 0 && status == 0, "event rc=%d status=%d: %s", rc, status, last_error().c_str());

                if (seq % 16 == 3) {
                    // A failure leaves this thread's message, whatever the others do.
                    status = 77;
                    EXPECT(sorvel_event("[1 ", 3, &status) == 2 && status == 77, "bad event accepted");
                    const char* first = nullptr;
                    sorvel_last_error_msg(&first);
                    EXPECT(
                        first &&
                            std::strcmp(
                                first, "Invalid arguments: EOF while parsing a list at line 1 column 3") == 0,
                        "message: %s", first ? first : "<null>");
                    std::this_thread::yield();
                    const char* again = nullptr;
                    sorvel_last_error_msg(&again);
                    EXPECT(again == first, "slot changed under another thread's calls");
                }
                if (seq % 8 == 5) {
                    EXPECT(sorvel_get_runtime_info() == 0, "runtime info");
                    const char* info = nullptr;
                    sorvel_last_runtime_info(&info);
                    EXPECT(info && starts_with(info, "{\"component_id\":"), "runtime info: %s",
                           info ? info : "<null>");
                }
                if (seq % 8 == 6) {
                    const int32_t rc2 = sorvel_get_sensor_config();
                    const char* text = nullptr;
                    if (rc2 == 0) {
                        sorvel_last_sensor_config(&text);
                        EXPECT(text && text[0] == '{', "config: %s", text ? text : "<null>");
                    } else {
                        EXPECT(rc2 == 1 && last_error() == "Not initialized", "config rc=%d %s", rc2,
                               last_error().c_str());
                    }
                }
                if (seq % 32 == 7) {
                    uint64_t id = 0;
                    EXPECT(sorvel_get_sensor_id(&id) == 0 && id == 1, "sensor id");
                    EXPECT(sorvel_poll() == 0 && sorvel_run() == 0 && sorvel_reset() == 0, "no-ops");
                    const char* none = reinterpret_cast<const char*>(1);
                    sorvel_last_modification(&none);
                    EXPECT(none == nullptr, "modification getter");
                }
            }
        });
    }
    for (int i = 0; i < kInitThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            const char* texts[] = {"{}", "not json", nullptr};
            for (int round = 0; round < 4; ++round) {
                EXPECT(sorvel_init(0, texts[(i + round) % 3]) == 0, "init");
                EXPECT(sorvel_init_forksafe(0, "{}") == 0, "init_forksafe");
            }
            EXPECT(sorvel_get_sensor_config() == 0, "config after init: %s", last_error().c_str());
        });
    }
    go.store(true);
    for (auto& th : threads)
        th.join();

    const Spool spool = read_spool(home.spool());
    long long survivors = 0;
    for (int t = 0; t < kWriters; ++t) {
        const auto it = spool.seqs_by_thread.find(t);
        if (it == spool.seqs_by_thread.end()) continue;  // all its files trimmed
        const auto& seqs = it->second;
        survivors += static_cast<long long>(seqs.size());
        // Each writer has files of its own, read in generation order: what
        // survived is in call order, with nothing repeated.
        EXPECT(std::adjacent_find(seqs.begin(), seqs.end(), std::greater_equal<>()) == seqs.end(),
               "writer %d: records out of order or repeated", t);
    }
    // Cap plus one rolled file per writer that may still be growing.
    const uint64_t bound = 10485760ull + (kWriters + kInitThreads) * (1048576ull + 8192);
    EXPECT(spool.total_bytes <= bound, "spool holds %llu bytes",
           static_cast<unsigned long long>(spool.total_bytes));
    std::printf(
        "concurrent: %d events written, %lld lines checked, %lld event records survived, %llu bytes\n",
        kWriters * kEventsPerWriter, spool.lines, survivors,
        static_cast<unsigned long long>(spool.total_bytes));
}

void short_lived(int count) {
    ScratchHome home;
    constexpr int kAtOnce = 8;
    for (int base = 0; base < count; base += kAtOnce) {
        std::vector<std::thread> batch;
        for (int i = base; i < base + kAtOnce && i < count; ++i) {
            batch.emplace_back([i] {
                const std::string ev = "{\"t\":0,\"seq\":" + std::to_string(i) + "}";
                int32_t status = 77;
                const int32_t rc = sorvel_event(ev.data(), ev.size(), &status);
                EXPECT(rc == 0 && status == 0, "event %d rc=%d: %s", i, rc, last_error().c_str());
                if (i % 3 == 0) sorvel_get_runtime_info();  // leaves text in the slot at exit
            });
        }
        for (auto& th : batch)
            th.join();
    }
    const Spool spool = read_spool(home.spool());
    std::vector<long long> seqs =
        spool.seqs_by_thread.count(0) ? spool.seqs_by_thread.at(0) : std::vector<long long>{};
    std::sort(seqs.begin(), seqs.end());
    bool all = static_cast<int>(seqs.size()) == count;
    for (int i = 0; all && i < count; ++i)
        all = seqs[static_cast<std::size_t>(i)] == i;
    EXPECT(all, "%zu records for %d threads", seqs.size(), count);
    std::printf("short-lived: %d threads, %lld lines checked\n", count, spool.lines);
}

// The records a thread writes before it ends and from its exit destructors.
// About 8 KiB each, so the thread is on its third file (generation 2) when it
// starts ending: a late record sent to an older generation reads out of order.
constexpr int kEarlyRecords = 300;
const std::string& exit_pad() {
    static const std::string pad(8000, 'p');
    return pad;
}

// Runs in a thread's exit destructor, after the library's thread_local
// objects were destroyed: a record, a refused event whose message is read
// back, and one more record after the message.
void late_calls(long long t, const char* where) {
    const std::string ev = "{\"t\":" + std::to_string(t) + ",\"seq\":" + std::to_string(kEarlyRecords) + "}";
    int32_t status = 77;
    EXPECT(sorvel_event(ev.data(), ev.size(), &status) == 0 && status == 0, "%s: event: %s", where,
           last_error().c_str());
    EXPECT(sorvel_event("[1 ", 3, &status) == 2, "%s: bad event accepted", where);
    const char* first = nullptr;
    sorvel_last_error_msg(&first);
    EXPECT(first && std::strcmp(first, "Invalid arguments: EOF while parsing a list at line 1 column 3") == 0,
           "%s: message: %s", where, first ? first : "<null>");
    EXPECT(sorvel_get_runtime_info() == 0, "%s: runtime info", where);
    const char* info = nullptr;
    sorvel_last_runtime_info(&info);
    EXPECT(info && starts_with(info, "{\"component_id\":"), "%s: runtime info: %s", where,
           info ? info : "<null>");
    const std::string last =
        "{\"t\":" + std::to_string(t) + ",\"seq\":" + std::to_string(kEarlyRecords + 1) + "}";
    EXPECT(sorvel_event(last.data(), last.size(), &status) == 0, "%s: last event: %s", where,
           last_error().c_str());
}

// A host object made before the library's state on the same thread, so the
// C++ runtime destroys it after the library's.
struct HostThreadObject {
    long long t = -1;
    ~HostThreadObject() {
        if (t >= 0) late_calls(t, "thread_local destructor");
    }
};
thread_local HostThreadObject host_object;

// A host key whose destructor calls in after every thread_local is gone.
pthread_key_t host_key;
void host_key_destructor(void* t) { late_calls(reinterpret_cast<intptr_t>(t), "key destructor"); }

void thread_exit() {
    ScratchHome home;
    EXPECT(pthread_key_create(&host_key, host_key_destructor) == 0, "pthread_key_create");
    struct Case {
        const char* name;
        long long t;
        void (*arm)(long long t);
    };
    const Case cases[] = {
        {"thread_local destructor", 0, [](long long t) { host_object.t = t; }},
        {"key destructor", 1,
         [](long long t) {
             pthread_setspecific(host_key, reinterpret_cast<void*>(static_cast<intptr_t>(t)));
         }},
    };
    for (const Case& c : cases) {
        std::thread([&c] {
            c.arm(c.t);  // before the library's first call on this thread
            for (int seq = 0; seq < kEarlyRecords; ++seq) {
                const std::string ev = "{\"t\":" + std::to_string(c.t) + ",\"seq\":" + std::to_string(seq) +
                                       ",\"pad\":\"" + exit_pad() + "\"}";
                EXPECT(sorvel_event(ev.data(), ev.size(), nullptr) == 0, "%s: early event: %s", c.name,
                       last_error().c_str());
            }
        }).join();
    }

    const Spool spool = read_spool(home.spool());
    for (const Case& c : cases) {
        // Every record once, whole, and in the thread's current file.
        std::vector<long long> want(kEarlyRecords + 2);
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] = static_cast<long long>(i);
        const auto it = spool.seqs_by_thread.find(c.t);
        EXPECT(it != spool.seqs_by_thread.end() && it->second == want, "%s: %zu records, not in call order",
               c.name, it == spool.seqs_by_thread.end() ? std::size_t{0} : it->second.size());
    }
    std::printf("thread-exit: %lld lines checked\n", spool.lines);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "concurrent") {
        concurrent();
    } else if (mode == "short-lived" && argc > 2) {
        short_lived(std::atoi(argv[2]));
    } else if (mode == "thread-exit") {
        thread_exit();
    } else {
        std::fprintf(stderr, "usage: thread_stress concurrent | short-lived N | thread-exit\n");
        return 2;
    }
    return failures.load() == 0 ? 0 : 1;
}
