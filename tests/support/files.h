// Files for the C++ tests: a private temporary directory that removes itself,
// and reading a whole file.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace sorvel::test_support {

// A fresh directory under the system's temporary directory (mode 0700),
// removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "sorvel-test-XXXXXX").string();
        // Thrown rather than carried on with: a test would then write
        // wherever an empty path points.
        if (::mkdtemp(templ.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Writes `content` to `name` inside the directory; returns its path.
    std::string write(std::string_view name, std::string_view content) const {
        const std::string p = *this / name;
        std::ofstream(p, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

private:
    std::string path_;
};

// The whole content of `path`, or an empty string when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace sorvel::test_support
