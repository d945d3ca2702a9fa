#include "kez/vector_store.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>

#include "io/atomic_file.hpp"
#include "storage/slot_compaction.hpp"
#include "storage/vectors_file_format.hpp"

namespace kez {
namespace {

namespace format = vectors_file;

Error dimension_error(std::uint32_t expected, std::uint32_t got) {
    return Error::dimension_mismatch("Expected dimension " + std::to_string(expected) + " but got " +
                                     std::to_string(got));
}

bool overlaps(const void* a, std::uint64_t a_bytes, const void* b, std::uint64_t b_bytes) {
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a);
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b);
    return a_begin < b_begin + b_bytes && b_begin < a_begin + a_bytes;
}

}  // namespace

VectorStore::VectorStore(const VectorStoreConfig& config)
    : config_(config), slot_bytes_(std::uint64_t{config.dimension} * sizeof(float)) {}

VectorStore::VectorStore(VectorStore&& other) noexcept
    : config_(other.config_),
      file_(std::move(other.file_)),
      id_to_slot_(std::move(other.id_to_slot_)),
      free_slots_(std::move(other.free_slots_)),
      capacity_(std::exchange(other.capacity_, 0)),
      slot_bytes_(other.slot_bytes_) {
    other.id_to_slot_.clear();
    other.free_slots_.clear();
}

VectorStore& VectorStore::operator=(VectorStore&& other) noexcept {
    if (this != &other) {
        (void)sync();
        config_ = other.config_;
        file_ = std::move(other.file_);
        id_to_slot_ = std::move(other.id_to_slot_);
        free_slots_ = std::move(other.free_slots_);
        capacity_ = std::exchange(other.capacity_, 0);
        slot_bytes_ = other.slot_bytes_;
        other.id_to_slot_.clear();
        other.free_slots_.clear();
    }
    return *this;
}

VectorStore::~VectorStore() { (void)sync(); }

Result<void> VectorStore::init() {
    const std::filesystem::path path = config_.path / "vectors.bin";
    id_to_slot_.clear();
    free_slots_.clear();
    capacity_ = 0;

    if (std::filesystem::exists(path)) {
        if (auto opened = file_.open_existing(path, BlockAllocation::OnReserve); !opened) return opened;
        // A file that fails these checks is closed again, so nothing can
        // ever be written into it.
        const auto refuse = [this](Error error) -> Result<void> {
            file_.close();
            return error;
        };
        const void* base = file_.data();
        if (file_.size() < format::HEADER_BYTES || base == nullptr) {
            return refuse(Error::io_error("Vectors file too small"));
        }
        if (std::memcmp(base, format::MAGIC, sizeof(format::MAGIC)) != 0) {
            return refuse(Error::io_error("Invalid vectors file magic"));
        }
        if (format::load<std::uint32_t>(base, format::VERSION_OFFSET) != format::VERSION) {
            return refuse(Error::io_error("Unsupported vectors file version"));
        }
        const auto dimension = format::load<std::uint32_t>(base, format::DIMENSION_OFFSET);
        if (dimension != config_.dimension) {
            return refuse(Error::dimension_mismatch("Dimension mismatch: file has " +
                                                    std::to_string(dimension) + " but config has " +
                                                    std::to_string(config_.dimension)));
        }
        // A capacity whose byte count does not even fit in 64 bits is as
        // wrong as one the file is too short for.
        const auto capacity = format::load<std::uint64_t>(base, format::CAPACITY_OFFSET);
        const auto needed = format::file_bytes(capacity, slot_bytes_);
        if (!needed || file_.size() < *needed) return refuse(Error::io_error("Vectors file too small"));
        // The header is rewritten with every change; where even its blocks
        // cannot be had (a full disk and a sparse file), the file is only read.
        if (file_.writable() && !file_.reserve(format::HEADER_BYTES)) {
            if (auto reopened = file_.open_read(path); !reopened) return reopened;
        }
        capacity_ = capacity;
        return {};
    }

    std::filesystem::create_directories(config_.path);
    const auto length = format::file_bytes(config_.initial_capacity, slot_bytes_);
    if (!length) return Error::io_error("Failed to set file size");
    return create_file(path, *length);
}

Result<void> VectorStore::create_file(const std::filesystem::path& path, std::uint64_t length) {
    // The file gets its name only once its header is written: a creation
    // that fails half-way (a full disk, say) must not leave a headerless file
    // that every later open refuses as corrupt.
    std::filesystem::path temp;
    const int fd = create_temporary_sibling(path, 0666, temp);
    if (fd < 0) return Error::io_error("Failed to create file: " + path.native());
    ::close(fd);
    const auto fail = [this, &temp](Error error) -> Result<void> {
        file_.close();
        ::unlink(temp.c_str());
        return error;
    };
    // Only the blocks in use are allocated: an empty database of a large
    // dimension must not take gigabytes of disk for slots it may never fill.
    if (auto created = file_.open_write(temp, length, BlockAllocation::OnReserve); !created) {
        return fail(std::move(created).error());
    }
    if (!file_.reserve(format::HEADER_BYTES)) return fail(Error::io_error("Failed to set file size"));
    format::write_header(file_.data(), config_.dimension, config_.initial_capacity);
    if (auto synced = file_.sync(); !synced) return fail(std::move(synced).error());
    // Once renamed the file is complete under its name; a directory that
    // then fails to sync is not worth giving the new database up for.
    if (auto renamed = file_.rename_to(path); !renamed && file_.path() != path) {
        return fail(std::move(renamed).error());
    }
    capacity_ = config_.initial_capacity;
    return {};
}

float* VectorStore::writable_slot(std::uint64_t slot) noexcept {
    if (!file_.writable() || file_.data() == nullptr || slot >= capacity_) return nullptr;
    return reinterpret_cast<float*>(static_cast<unsigned char*>(file_.data()) + format::HEADER_BYTES +
                                    slot * slot_bytes_);
}

const float* VectorStore::readable_slot(std::uint64_t slot) const noexcept {
    if (file_.data() == nullptr || slot >= capacity_) return nullptr;
    return reinterpret_cast<const float*>(static_cast<const unsigned char*>(file_.data()) +
                                          format::HEADER_BYTES + slot * slot_bytes_);
}

bool VectorStore::back_slots(std::uint64_t slots) {
    const auto end = format::file_bytes(slots, slot_bytes_);
    return end && file_.reserve(*end);
}

void VectorStore::write_count() noexcept {
    if (!writable() || file_.mapped_size() < format::HEADER_BYTES) return;
    format::store<std::uint64_t>(file_.data(), format::COUNT_OFFSET, id_to_slot_.size());
}

void VectorStore::write_capacity() noexcept {
    if (!writable() || file_.mapped_size() < format::HEADER_BYTES) return;
    format::store<std::uint64_t>(file_.data(), format::CAPACITY_OFFSET, capacity_);
}

bool VectorStore::grow_to(std::uint64_t new_capacity) {
    const auto length = format::file_bytes(new_capacity, slot_bytes_);
    if (!length || !file_.resize(*length)) return false;
    capacity_ = new_capacity;
    write_capacity();
    return true;
}

std::uint64_t VectorStore::allocate_slot() {
    if (!free_slots_.empty()) {
        const std::uint64_t slot = free_slots_.back();
        free_slots_.pop_back();
        return slot;
    }
    const std::uint64_t next = id_to_slot_.size();
    if (next < capacity_) return next;
    if (capacity_ > UINT64_MAX / 2 || !grow_to(2 * capacity_)) return NO_SLOT;
    return next;
}

Result<void> VectorStore::add(std::uint64_t id, VectorView vector) {
    if (vector.size != config_.dimension) return dimension_error(config_.dimension, vector.size);
    if (id_to_slot_.contains(id)) return Error::duplicate_id("Vector ID already exists");
    if (vector.data == nullptr && slot_bytes_ != 0) {
        return Error::invalid_argument("Vector data is null");
    }

    // Growth may move the mapping; a vector that lives inside it (a view
    // from get()) is copied out first so it survives the move.
    std::vector<float> copy;
    if (file_.data() != nullptr && overlaps(vector.data, slot_bytes_, file_.data(), file_.mapped_size())) {
        copy.assign(vector.data, vector.data + vector.size);
        vector.data = copy.data();
    }

    const bool reused = !free_slots_.empty();
    const std::uint64_t slot = allocate_slot();
    if (slot == NO_SLOT) return Error::io_error("Failed to allocate vector slot");
    float* target = writable_slot(slot);
    if (target == nullptr) {
        if (reused) free_slots_.push_back(slot);
        return Error::io_error("Failed to get slot pointer");
    }
    if (!back_slots(slot + 1)) {
        if (reused) free_slots_.push_back(slot);
        return Error::io_error("Failed to allocate vector slot");
    }
    if (slot_bytes_ != 0) std::memmove(target, vector.data, slot_bytes_);
    id_to_slot_.emplace(id, slot);
    write_count();
    return {};
}

Result<void> VectorStore::remove(std::uint64_t id) {
    const auto found = id_to_slot_.find(id);
    if (found == id_to_slot_.end()) return Error::not_found("Vector ID not found");
    free_slots_.push_back(found->second);
    id_to_slot_.erase(found);
    write_count();
    return {};
}

std::optional<VectorView> VectorStore::get(std::uint64_t id) const {
    const auto found = id_to_slot_.find(id);
    if (found == id_to_slot_.end()) return std::nullopt;
    const float* slot = readable_slot(found->second);
    if (slot == nullptr) return std::nullopt;
    return VectorView{slot, config_.dimension};
}

bool VectorStore::contains(std::uint64_t id) const { return id_to_slot_.contains(id); }

std::vector<std::uint64_t> VectorStore::all_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(id_to_slot_.size());
    for (const auto& [id, slot] : id_to_slot_) ids.push_back(id);
    return ids;
}

std::uint64_t VectorStore::memory_usage() const { return capacity_ * slot_bytes_ + 16 * id_to_slot_.size(); }

Result<void> VectorStore::compact() {
    // Without a writable mapping no vector can be copied, so no slot may be
    // reassigned either.
    if (free_slots_.empty() || !writable()) return {};

    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> slots;
    ids.reserve(id_to_slot_.size());
    slots.reserve(id_to_slot_.size());
    for (const auto& [id, slot] : id_to_slot_) {
        ids.push_back(id);
        slots.push_back(slot);
    }
    // Every move goes into a slot below the live count.
    if (!back_slots(id_to_slot_.size())) return Error::io_error("Failed to allocate vector slot");
    for (const SlotMove& move : plan_compaction(slots, free_slots_)) {
        float* target = writable_slot(move.to);
        const float* source = readable_slot(move.from);
        if (target != nullptr && source != nullptr && slot_bytes_ != 0)
            std::memcpy(target, source, slot_bytes_);
        id_to_slot_[ids[move.entry]] = move.to;
    }
    free_slots_.clear();
    return {};
}

Result<void> VectorStore::sync() { return file_.sync(); }

void VectorStore::close_without_sync() noexcept { file_.close_without_flush(); }

Result<void> VectorStore::restore_slots(std::span<const std::uint64_t> ids,
                                        std::span<const VectorView> vectors) {
    if (ids.size() != vectors.size()) {
        return Error::invalid_argument("Expected one vector per id: got " + std::to_string(ids.size()) +
                                       " ids and " + std::to_string(vectors.size()) + " vectors");
    }
    for (const VectorView& vector : vectors) {
        if (vector.size != config_.dimension) return dimension_error(config_.dimension, vector.size);
        if (vector.data == nullptr && slot_bytes_ != 0) {
            return Error::invalid_argument("Vector data is null");
        }
    }
    std::unordered_map<std::uint64_t, std::uint64_t> restored;
    restored.reserve(ids.size());
    for (std::uint64_t slot = 0; slot < ids.size(); ++slot) {
        if (!restored.emplace(ids[slot], slot).second) {
            return Error::duplicate_id("Vector ID already exists");
        }
    }
    const std::uint64_t count = ids.size();

    if (!writable()) {
        // Nothing can be written, but the file may already hold exactly
        // these vectors (the usual case after a clean shutdown).
        for (std::uint64_t slot = 0; slot < count; ++slot) {
            const float* held = readable_slot(slot);
            if (held == nullptr ||
                (slot_bytes_ != 0 && std::memcmp(held, vectors[slot].data, slot_bytes_) != 0)) {
                return Error::io_error("Vectors file is read-only");
            }
        }
        id_to_slot_ = std::move(restored);
        free_slots_.clear();
        return {};
    }

    // Vectors that point into the mapping are copied out before any slot is
    // rewritten (or the mapping moves), so every slot gets the bytes the
    // caller saw.
    std::vector<float> staged;
    std::vector<VectorView> sources(vectors.begin(), vectors.end());
    const void* base = file_.data();
    for (const VectorView& vector : sources) {
        if (overlaps(vector.data, slot_bytes_, base, file_.mapped_size())) {
            staged.insert(staged.end(), vector.data, vector.data + vector.size);
        }
    }
    if (!staged.empty()) {
        std::size_t offset = 0;
        for (VectorView& vector : sources) {
            if (overlaps(vector.data, slot_bytes_, base, file_.mapped_size())) {
                vector.data = staged.data() + offset;
                offset += vector.size;
            }
        }
    }

    if (count > capacity_) {
        std::uint64_t new_capacity = capacity_ == 0 ? count : capacity_;
        while (new_capacity < count) {
            new_capacity = new_capacity > UINT64_MAX / 2 ? count : 2 * new_capacity;
        }
        if (!grow_to(new_capacity)) return Error::io_error("Failed to allocate vector slot");
    }
    // Only slots that differ are written, and only they need blocks: a file
    // left by a clean shutdown reopens without allocating anything.
    std::vector<std::uint64_t> differing;
    for (std::uint64_t slot = 0; slot < count && slot_bytes_ != 0; ++slot) {
        if (std::memcmp(readable_slot(slot), sources[slot].data, slot_bytes_) != 0) differing.push_back(slot);
    }
    if (!differing.empty() && !back_slots(differing.back() + 1)) {
        return Error::io_error("Failed to allocate vector slot");
    }
    for (const std::uint64_t slot : differing)
        std::memcpy(writable_slot(slot), sources[slot].data, slot_bytes_);
    id_to_slot_ = std::move(restored);
    free_slots_.clear();
    write_count();
    return {};
}

}  // namespace kez
