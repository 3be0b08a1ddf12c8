// The event path through the built shared library: against the four-call
// floor (open, fstat, write, close), one thread against two, and a plain
// loop of events for counting system calls under strace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events.h"
#include "ratio.h"
#include "sorvel.h"
#include "temp_home.h"

namespace sorvel::bench {
namespace {

constexpr uint64_t ROLL_BYTES = 1048576;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_event: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void record(const std::string& text) {
    int32_t status = -1;
    const int32_t rc = sorvel_event(text.data(), text.size(), &status);
    if (rc != 0 || status != 0) {
        const char* msg = nullptr;
        sorvel_last_error_msg(&msg);
        std::fprintf(stderr, "bench_event: sorvel_event returned %d: %s\n", rc, msg ? msg : "");
        std::exit(1);
    }
}

// The last line of the most recently written spool file: the exact bytes the
// library appended for the latest record.
std::string last_spool_line(const std::string& dir) {
    std::filesystem::path newest;
    std::filesystem::file_time_type newest_time{};
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto t = entry.last_write_time();
        if (newest.empty() || t > newest_time) {
            newest = entry.path();
            newest_time = t;
        }
    }
    std::ifstream in(newest, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.empty() || all.back() != '\n') {
        std::fprintf(stderr, "bench_event: spool file %s does not end in a line\n", newest.c_str());
        std::exit(1);
    }
    const std::size_t start = all.rfind('\n', all.size() - 2);
    return all.substr(start == std::string::npos ? 0 : start + 1);
}

// What the contract forces per record and nothing more: open for append,
// fstat for the roll check, one write of the finished line, close; a new file
// once the current one reaches 1 MiB.
class Floor {
public:
    Floor(std::string dir, std::string line, std::string tag = "floor")
        : dir_(std::move(dir)), line_(std::move(line)), tag_(std::move(tag)) {
        std::filesystem::create_directories(dir_);
        name_current();
    }

    void record() {
        int fd = open_current();
        struct stat sb {};
        if (::fstat(fd, &sb) != 0) die("fstat");
        if (static_cast<uint64_t>(sb.st_size) >= ROLL_BYTES) {
            ::close(fd);
            ++generation_;
            name_current();
            fd = open_current();
        }
        std::string_view rest(line_);
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) die("write");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    // Deletes the full files, outside any timed region, so the floor's
    // directory stays as small as the capped spool.
    void sweep() {
        for (uint32_t g = swept_; g < generation_; ++g)
            ::unlink(name_of(g).c_str());
        swept_ = generation_;
    }

private:
    std::string name_of(uint32_t generation) const {
        return dir_ + "/" + tag_ + "-" + std::to_string(::getpid()) + "." + std::to_string(generation) +
               ".ndjson";
    }
    void name_current() { path_ = name_of(generation_); }
    int open_current() {
        int fd;
        do {
            fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) die("open");
        return fd;
    }

    std::string dir_;
    std::string line_;
    std::string tag_;
    std::string path_;
    uint32_t generation_ = 0;
    uint32_t swept_ = 0;
};

// Records `text` against the floor writing the same line, in alternation;
// returns the median ratio and prints the detail line.
double against_floor(const TempHome& home, const std::string& text, const char* label, int rounds) {
    record(text);  // creates the spool directory: steady state from here
    const std::string line = last_spool_line(home.spool_dir());
    if (line.compare(0, 9, "{\"event\":") != 0 || line.find(",\"ts\":\"") == std::string::npos) {
        std::fprintf(stderr, "bench_event: recorded line is not the input event's envelope\n");
        std::exit(1);
    }
    Floor floor(home.path() + "/floor", line);

    const long reps = calibrate([&] { floor.record(); }, 0.01);
    floor.sweep();
    const Rounds times = alternate(rounds,
                                   {[&] {
                                        for (long i = 0; i < reps; ++i)
                                            record(text);
                                    },
                                    [&] {
                                        for (long i = 0; i < reps; ++i)
                                            floor.record();
                                    }},
                                   [&] { floor.sweep(); });
    std::printf("event %-6s line %zu B, %ld records per sample: sorvel_event %.2f us, floor %.2f us\n", label,
                line.size(), reps, median_time(times, 0) / reps * 1e6, median_time(times, 1) / reps * 1e6);
    return median_ratio(times, 0, 1);
}

// One size per process when `only` is given (the driver does so): what the
// heap holds after one size's rounds must not shape the next size's figure.
int run_floor(int rounds, const std::string& only) {
    TempHome home;
    for (const SizedEvent& ev : event_sizes()) {
        if (!only.empty() && std::string_view(ev.label).substr(0, only.size()) != only) continue;
        const double ratio = against_floor(home, ev.text, ev.label, rounds);
        const std::string name = std::string("1. event path / floor, ") + ev.label;
        if (std::string_view(ev.label) == "120 B") {
            print_row(name, times_text(ratio), "<= 1.10x", ratio <= 1.10 ? "yes" : "no");
        } else if (std::string_view(ev.label) == "4 KiB") {
            print_row(name, times_text(ratio), "<= 1.25x", ratio <= 1.25 ? "yes" : "no");
        } else {
            print_row(name, times_text(ratio), "report", "-");
        }
    }
    return 0;
}

// The event shapes against the floor, one shape per process.
int run_shape(int rounds, const std::string& only) {
    TempHome home;
    for (const ShapedEvent& ev : event_shapes()) {
        if (!only.empty() && ev.label != only) continue;
        const double ratio = against_floor(home, ev.text, ev.label, rounds);
        print_row(std::string("1. event path / floor, ") + shape_description(ev.label), times_text(ratio),
                  ev.goal, ratio <= ev.limit ? "yes" : "no");
    }
    return 0;
}

// The event of a size label (120, 4, 64), a shape label (a, b, c, d, p), or
// "min", the empty object: what a call costs around the smallest event.
std::string event_named(const std::string& name) {
    if (name == "min") return "{}";
    for (const SizedEvent& ev : event_sizes()) {
        if (std::string_view(ev.label).substr(0, name.size()) == name) return ev.text;
    }
    for (const ShapedEvent& ev : event_shapes()) {
        if (ev.label == name) return ev.text;
    }
    for (const auto& [label, text] : own_shapes()) {
        if (label == name) return text;
    }
    return small_event(4217);
}

// A shape's label in upper case names its writer's form: the event text of
// the line the library spooled for it (`{"event":` ... `,"ts":"..."}`).
std::string writer_form_named(const std::string& name, const TempHome& home) {
    if (name.size() != 1 || name[0] < 'A' || name[0] > 'Z') return event_named(name);
    record(event_named(std::string(1, static_cast<char>(name[0] - 'A' + 'a'))));
    const std::string line = last_spool_line(home.spool_dir());
    const std::string head = "{\"event\":";
    return line.substr(head.size(), line.rfind(",\"ts\":\"") - head.size());
}

int run_threads(int rounds) {
    TempHome home;
    const std::string text = small_event(4217);
    record(text);
    const std::string line = last_spool_line(home.spool_dir());
    // The floor scaled the same way shows what the machine and the kernel
    // allow, whatever the library does.
    Floor floor_a(home.path() + "/floor", line, "a");
    Floor floor_b(home.path() + "/floor", line, "b");
    Floor floor_c(home.path() + "/floor", line, "c");
    // Each of our threads also notes its own CPU time: records per CPU second
    // with two threads against one shows any contention inside the library
    // even when the machine has no second core free.
    std::vector<double> cpu_one, cpu_two;
    double cpu_slot[2] = {0, 0};
    auto writer = [&](long n, double* cpu) {
        const double t0 = now_seconds(TimeBase::ThreadCpu);
        for (long i = 0; i < n; ++i)
            record(text);
        *cpu = now_seconds(TimeBase::ThreadCpu) - t0;
    };
    auto floor_writer = [](Floor* f, long n) {
        for (long i = 0; i < n; ++i)
            f->record();
    };
    long reps = calibrate([&] { record(text); }, 0.02);
    const Rounds times = alternate(
        rounds,
        {[&] {
             std::thread t(writer, reps, &cpu_slot[0]);
             t.join();
             cpu_one.push_back(cpu_slot[0]);
         },
         [&] {
             std::thread t1(writer, reps, &cpu_slot[0]);
             std::thread t2(writer, reps, &cpu_slot[1]);
             t1.join();
             t2.join();
             cpu_two.push_back(cpu_slot[0] + cpu_slot[1]);
         },
         [&] {
             std::thread t(floor_writer, &floor_a, reps);
             t.join();
         },
         [&] {
             std::thread t1(floor_writer, &floor_b, reps);
             std::thread t2(floor_writer, &floor_c, reps);
             t1.join();
             t2.join();
         }},
        [&] {
            floor_a.sweep();
            floor_b.sweep();
            floor_c.sweep();
        },
        TimeBase::Wall);
    // Two threads do twice the records: events per second, two over one.
    const double ratio = 2.0 * median_ratio(times, 0, 1);
    const double floor_ratio = 2.0 * median_ratio(times, 2, 3);
    std::vector<double> cpu_ratios;  // the first entries are the warm-up's
    for (std::size_t r = 1; r < cpu_one.size() && r < cpu_two.size(); ++r) {
        cpu_ratios.push_back(cpu_one[r] / cpu_two[r]);
    }
    const double cpu_ratio = 2.0 * median(cpu_ratios);
    std::printf(
        "threads: %ld records per thread per sample; one thread %.2f us per record, "
        "two threads %.2f us per record pair; floor: %.2f us, %.2f us; "
        "records per CPU second, two threads / one: %.2fx\n",
        reps, median_time(times, 0) / reps * 1e6, median_time(times, 1) / reps * 1e6,
        median_time(times, 2) / reps * 1e6, median_time(times, 3) / reps * 1e6, cpu_ratio);
    print_row("4. events/s, two threads / one",
              times_text(ratio) + " (floor " + times_text(floor_ratio) + "; per CPU second " +
                  times_text(cpu_ratio) + ")",
              ">= 1.80x", ratio >= 1.8 ? "yes" : "no");
    return 0;
}

// A plain loop for strace or a profiler: the first record creates the
// directory; the driver subtracts two runs of different lengths to get the
// steady state. `name` picks the event (see event_named). With `floor`, the
// loop is the floor writing the line the library wrote for that event.
int run_loop(long n, const std::string& name, bool floor_only) {
    TempHome home;
    const std::string text = writer_form_named(name, home);
    record(text);
    if (floor_only) {
        Floor floor(home.path() + "/floor", last_spool_line(home.spool_dir()));
        for (long i = 0; i < n; ++i)
            floor.record();
        return 0;
    }
    for (long i = 0; i < n; ++i)
        record(text);
    return 0;
}

}  // namespace
}  // namespace sorvel::bench

int main(int argc, char** argv) {
    using namespace sorvel::bench;
    const std::string mode = argc > 1 ? argv[1] : "";
    const long arg = argc > 2 ? std::atol(argv[2]) : 0;
    if (mode == "floor") return run_floor(arg > 0 ? static_cast<int>(arg) : 31, argc > 3 ? argv[3] : "");
    if (mode == "threads") return run_threads(arg > 0 ? static_cast<int>(arg) : 31);
    if (mode == "shape") return run_shape(arg > 0 ? static_cast<int>(arg) : 31, argc > 3 ? argv[3] : "");
    if (mode == "loop" && arg > 0) return run_loop(arg, argc > 3 ? argv[3] : "120", false);
    if (mode == "floorloop" && arg > 0) return run_loop(arg, argc > 3 ? argv[3] : "120", true);
    if (mode == "size" && argc > 2) {
        TempHome home;
        std::printf("%zu\n", writer_form_named(argv[2], home).size());
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: bench_event floor [rounds [120|4|64]] | shape [rounds [a|b|c|d|p]] | threads [rounds] |\n"
        "       loop <records> [120|4|64|a|b|c|d|p] | floorloop <records> [120|4|64|a|b|c|d|p] |\n"
        "       size <shape>\n"
        "a shape's label in upper case is its writer's form; t, l and g are our own shapes\n");
    return 2;
}
