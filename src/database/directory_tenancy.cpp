#include "database/directory_tenancy.hpp"

#include <map>

#include "core/never_destroyed.hpp"
#include "io/process_forks.hpp"

namespace kez {
namespace {

void hold_for_fork() noexcept;
void let_go_in_parent() noexcept;
void forget_in_child() noexcept;

struct Tenancies {
    Tenancies() noexcept {
        (void)run_around_every_fork(
            {.before = hold_for_fork, .in_parent = let_go_in_parent, .in_child = forget_in_child});
    }

    std::mutex mutex;
    std::map<DirectoryIdentity, std::weak_ptr<DirectoryTenancy>> by_directory;
    bool stopped = false;
};

// Made on first use and never destroyed: a database released during process
// exit may still ask.
Tenancies& tenancies() noexcept {
    static NeverDestroyed<Tenancies> made;
    return *made;
}

// Made when the library loads (see NeverDestroyed), with the fork hooks.
[[maybe_unused]] const Tenancies& tenancies_made_at_load = tenancies();

// A child made by fork holds copies of the parent's databases that are not
// its own to synchronise, so it forgets which of them has which directory
// open (it has to take each directory lock anew anyway), and it has not
// begun to exit.
void hold_for_fork() noexcept { tenancies().mutex.lock(); }
void let_go_in_parent() noexcept { tenancies().mutex.unlock(); }
void forget_in_child() noexcept {
    Tenancies& all = tenancies();
    all.by_directory.clear();
    all.stopped = false;
    all.mutex.unlock();
}

}  // namespace

std::shared_ptr<DirectoryTenancy> tenancy_of(DirectoryIdentity directory) {
    Tenancies& all = tenancies();
    std::lock_guard guard(all.mutex);
    // Directories nobody has open any more are forgotten; there are only ever
    // as many entries as directories open at once.
    std::erase_if(all.by_directory, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<DirectoryTenancy>& slot = all.by_directory[directory];
    std::shared_ptr<DirectoryTenancy> tenancy = slot.lock();
    if (!tenancy) {
        tenancy = std::make_shared<DirectoryTenancy>();
        slot = tenancy;
    }
    return tenancy;
}

namespace {

std::vector<std::shared_ptr<DirectoryTenancy>> every_tenancy_locked(const Tenancies& all) {
    std::vector<std::shared_ptr<DirectoryTenancy>> every;
    for (const auto& [directory, weak] : all.by_directory) {
        if (std::shared_ptr<DirectoryTenancy> tenancy = weak.lock()) every.push_back(std::move(tenancy));
    }
    return every;
}

}  // namespace

std::vector<std::shared_ptr<DirectoryTenancy>> every_tenancy() {
    Tenancies& all = tenancies();
    std::lock_guard guard(all.mutex);
    return every_tenancy_locked(all);
}

std::vector<std::shared_ptr<DirectoryTenancy>> close_every_tenancy() {
    Tenancies& all = tenancies();
    std::lock_guard guard(all.mutex);
    all.stopped = true;
    return every_tenancy_locked(all);
}

bool opening_stopped() {
    Tenancies& all = tenancies();
    std::lock_guard guard(all.mutex);
    return all.stopped;
}

}  // namespace kez
