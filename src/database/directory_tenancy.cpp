#include "database/directory_tenancy.hpp"

#include <map>

#include "core/never_destroyed.hpp"
#include "io/process_forks.hpp"

namespace kez {
namespace {

struct Tenancies {
    std::mutex mutex;
    std::map<DirectoryIdentity, std::weak_ptr<DirectoryTenancy>> by_directory;
    bool stopped = false;
};

// Never destroyed: a database released during process exit may still ask.
NeverDestroyed<Tenancies> tenancies;

// A child made by fork holds copies of the parent's databases that are not
// its own to synchronise, so it forgets which of them has which directory
// open (it has to take each directory lock anew anyway), and it has not
// begun to exit.
void hold_for_fork() noexcept { tenancies->mutex.lock(); }
void let_go_in_parent() noexcept { tenancies->mutex.unlock(); }
void forget_in_child() noexcept {
    tenancies->by_directory.clear();
    tenancies->stopped = false;
    tenancies->mutex.unlock();
}

[[maybe_unused]] const bool forgotten_in_every_child = run_around_every_fork(
    {.before = hold_for_fork, .in_parent = let_go_in_parent, .in_child = forget_in_child});

}  // namespace

std::shared_ptr<DirectoryTenancy> tenancy_of(DirectoryIdentity directory) {
    Tenancies& all = *tenancies;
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
    Tenancies& all = *tenancies;
    std::lock_guard guard(all.mutex);
    return every_tenancy_locked(all);
}

std::vector<std::shared_ptr<DirectoryTenancy>> close_every_tenancy() {
    Tenancies& all = *tenancies;
    std::lock_guard guard(all.mutex);
    all.stopped = true;
    return every_tenancy_locked(all);
}

bool opening_stopped() {
    Tenancies& all = *tenancies;
    std::lock_guard guard(all.mutex);
    return all.stopped;
}

}  // namespace kez
