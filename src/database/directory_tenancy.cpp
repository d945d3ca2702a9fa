#include "database/directory_tenancy.hpp"

#include <map>

namespace kez {
namespace {

struct Tenancies {
    std::mutex mutex;
    std::map<DirectoryIdentity, std::weak_ptr<DirectoryTenancy>> by_directory;
};

// Never destroyed: a database released during process exit may still ask.
Tenancies& tenancies() {
    static Tenancies* const instance = new Tenancies;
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

}  // namespace kez
