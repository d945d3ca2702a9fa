#pragma once

// Helpers shared by the storage tests: private temporary directories, whole
// file reads, and children that run with limited file sizes or without write
// permission.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kez::test {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kez_stores_XXXXXX").string();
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

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Blocks the file system really holds for a file (a sparse file has fewer
// than its length).
inline std::uint64_t allocated_bytes(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Mounts a tmpfs of `bytes` on `where`, in a mount namespace of its own so
// that nothing outside this process sees it. Needs the right to mount (root,
// usually); false where that is not given. Only for forked children.
inline bool mount_tiny_file_system(const std::filesystem::path& where, std::uint64_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// True when this process may mount a tiny file system (tried in a child).
inline bool can_mount_tiny_file_system(const std::filesystem::path& where) {
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(mount_tiny_file_system(where, 1 << 20) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Caps the size any file of this process may reach; writes beyond it fail
// with EFBIG instead of raising SIGXFSZ. Only for forked children.
inline void limit_file_size(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

inline void unlimit_file_size() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Gives up the right to write files that are not writable for everyone
// (root ignores permission bits). Only for forked children.
inline void drop_privileges() {
    if (::geteuid() != 0) return;
    constexpr uid_t NOBODY = 65534;
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) std::abort();
}

// Runs `body` in a forked child and expects it to finish without a failed
// assertion; the child's limits and identity never reach this process.
template <class Body>
void expect_in_child(Body body) {
    EXPECT_EXIT(
        {
            body();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace kez::test
