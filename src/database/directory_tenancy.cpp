#include "database/directory_tenancy.hpp"

#include <pthread.h>

#include <map>

namespace kez {
namespace {

struct Tenancies {
    std::mutex mutex;
    std::map<DirectoryIdentity, std::weak_ptr<DirectoryTenancy>> by_directory;
    bool stopped = false;
};

Tenancies* shared_tenancies = nullptr;

// Never destroyed: a database released during process exit may still ask.
// A child made by fork holds copies of the parent's databases that are not
// its own to synchronise, so it forgets which of them has which directory
// open (it has to take each directory lock anew anyway), and it has not
// begun to exit.
Tenancies& tenancies() {
    static Tenancies* const instance = [] {
        shared_tenancies = new Tenancies;
        ::pthread_atfork([] { shared_tenancies->mutex.lock(); }, [] { shared_tenancies->mutex.unlock(); },
                         [] {
                             shared_tenancies->by_directory.clear();
                             shared_tenancies->stopped = false;
                             shared_tenancies->mutex.unlock();
                         });
        return shared_tenancies;
    }();
    return *instance;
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
