#pragma once

// Helpers every test suite uses: private temporary directories, whole-file
// reads and line counts.

#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace kez::test {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes away. The tag shows in its name.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("kez_" + std::string(tag) + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How many lines of `text` hold `needle`.
inline std::size_t lines_holding(const std::string& text, const std::string& needle) {
    std::istringstream lines(text);
    std::size_t found = 0;
    for (std::string line; std::getline(lines, line);) found += line.find(needle) != std::string::npos;
    return found;
}

// Puts a comma-decimal LC_NUMERIC ("de_DE") in force for the guard's life,
// built with localedef into `directory`, as a host process might set one.
// active() is false where no such locale can be built; the test then skips.
class CommaDecimalLocale {
public:
    explicit CommaDecimalLocale(const std::filesystem::path& directory) {
        std::filesystem::create_directories(directory);
        const std::string build =
            "localedef -i de_DE -f UTF-8 " + (directory / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
        ::setenv("LOCPATH", directory.c_str(), 1);
        active_ = std::system(build.c_str()) == 0 && std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        char probe[16];
        std::snprintf(probe, sizeof probe, "%g", 0.75);
        active_ = active_ && std::string_view(probe) == "0,75";  // really in force
    }
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
    ~CommaDecimalLocale() {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
    }

    bool active() const { return active_; }

private:
    bool active_ = false;
};

}  // namespace kez::test
