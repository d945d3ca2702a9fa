// A program whose own global opens a database before main. Its object file
// comes before the library on the link line, as a program's own files do, so
// its initialiser runs before any of the library's: whatever the library
// needs (the lock registry, the tenancies, the fork handlers) must be made on
// its first use, whenever that is. The program then checks that the opening
// works as any other: the lock against other processes, a second handle, a
// forked child that does not keep the lock.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kez/vector_database.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fresh_directory() {
    std::string name = (fs::temp_directory_path() / "kez-before-main-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name;
}

kez::DatabaseConfig config_for(const fs::path& root) {
    kez::DatabaseConfig config;
    config.path = root;
    config.dimension = 4;
    return config;
}

struct OpenedBeforeMain {
    fs::path scratch = fresh_directory();
    fs::path root = scratch / "db";
    kez::VectorDatabase database{config_for(root)};
    kez::Result<void> opened = database.init();
};

OpenedBeforeMain before_main;

int failures = 0;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
}

// The exit status of `child` run in a forked process (-1 when it did not exit).
template <class Child>
int in_child(Child child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::_exit(child());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when the directory's lock is free for another process.
int flock_in_child(const fs::path& root) {
    return in_child([&] {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
}

}  // namespace

int main() {
    if (!before_main.opened) {
        std::fprintf(stderr, "FAILED: the opening before main: %s\n", before_main.opened.error().message.c_str());
        return 1;
    }
    const std::vector<float> vector{1, 2, 3, 4};
    check(before_main.database.add_vector({vector.data(), static_cast<std::uint32_t>(vector.size())}, {}).has_value(), "an add");

    check(in_child([] {
              kez::VectorDatabase other(config_for(before_main.root));
              auto refused = other.init();
              return !refused && refused.error().message == "Database is locked by another process" ? 0 : 1;
          }) == 0,
          "another process is refused the directory");

    // A child forked while the directory is open keeps no share of its lock.
    int go[2];
    if (::pipe(go) != 0) return 1;
    const pid_t waiting = ::fork();
    if (waiting == 0) {
        ::alarm(20);
        char byte = 0;
        ::_exit(::read(go[0], &byte, 1) == 1 ? 0 : 1);
    }
    {
        kez::VectorDatabase again(config_for(before_main.root));
        check(again.init().has_value(), "a second handle opens the directory");
        check(!before_main.database.is_ready(), "the first handle is closed by the second");
        check(again.size() == 1, "the second handle sees the first's add");
    }
    check(flock_in_child(before_main.root) == 0, "the lock is free once both handles are gone");
    (void)!::write(go[1], "x", 1);
    int status = 0;
    ::waitpid(waiting, &status, 0);

    std::error_code ignored;
    fs::remove_all(before_main.scratch, ignored);
    if (failures == 0) std::puts("the opening before main works");
    return failures == 0 ? 0 : 1;
}
