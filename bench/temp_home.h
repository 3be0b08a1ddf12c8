// A throw-away HOME for the benchmarks, so the spool and the floor's files
// live in the same kind of directory and vanish afterwards.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvel::bench {

class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/sorvel-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = made;
        ::setenv("HOME", path_.c_str(), 1);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::string& path() const { return path_; }
    std::string spool_dir() const { return path_ + "/.kelvane/event-spool"; }

private:
    std::string path_;
};

}  // namespace sorvel::bench
