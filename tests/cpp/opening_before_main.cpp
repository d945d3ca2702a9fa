// A program whose own global opens a database before main. Its object file
// comes before the library on the link line, as a program's own files do, so
// its initialiser runs before any of the library's: whatever the library
// needs (the lock registry, the tenancies, the fork handlers) must be made on
// its first use, whenever that is. The program then checks that the opening
// works as any other: the lock against other processes, a second handle, a
// forked child that does not keep the lock.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"
#include "waiting_child.hpp"

namespace {

namespace fs = std::filesystem;
using kez::testing::in_child;
using kez::testing::small_config;
using kez::testing::try_flock;

fs::path fresh_directory() {
    std::string name = (fs::temp_directory_path() / "kez-before-main-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name;
}

struct OpenedBeforeMain {
    fs::path scratch = fresh_directory();
    fs::path root = scratch / "db";
    kez::VectorDatabase database{small_config(root)};
    kez::Result<void> opened = database.init();
};

OpenedBeforeMain before_main;

int failures = 0;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
}

}  // namespace

int main() {
    if (!before_main.opened) {
        std::fprintf(stderr, "FAILED: the opening before main: %s\n",
                     before_main.opened.error().message.c_str());
        return 1;
    }
    const std::vector<float> vector{1, 2, 3, 4};
    const kez::VectorView view{vector.data(), static_cast<std::uint32_t>(vector.size())};
    check(before_main.database.add_vector(view, {}).has_value(), "an add");

    check(in_child([] {
              kez::VectorDatabase other(small_config(before_main.root));
              auto refused = other.init();
              return !refused && refused.error().message == "Database is locked by another process" ? 0 : 1;
          }) == 0,
          "another process is refused the directory");

    // A child forked while the directory is open keeps no share of its lock.
    kez::testing::WaitingChild child;
    check(child.forked(), "a fork");
    {
        kez::VectorDatabase again(small_config(before_main.root));
        check(again.init().has_value(), "a second handle opens the directory");
        check(!before_main.database.is_ready(), "the first handle is closed by the second");
        check(again.size() == 1, "the second handle sees the first's add");
    }
    check(in_child([] { return try_flock(before_main.root); }) == 0,
          "the lock is free once both handles are gone, while the child lives");
    check(child.let_go(), "the child ended as told");

    std::error_code ignored;
    fs::remove_all(before_main.scratch, ignored);
    if (failures == 0) std::puts("the opening before main works");
    return failures == 0 ? 0 : 1;
}
