#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kez/memory_mapped_file.hpp"
#include "kez/types/error.hpp"
#include "kez/types/vector.hpp"
#include "kez/types/vector_store_config.hpp"

namespace kez {

// Float32 vectors of one dimension in fixed-size slots of "vectors.bin".
//
// The file holds a 64-byte little-endian header (magic "KEZ\0", version 1,
// dimension, reserved, live count, capacity, an all-ones sentinel, padding)
// followed by `capacity` slots of raw floats. Which id lives in which slot is
// kept in memory only: the owner re-establishes it after reopening a file with
// restore_slots(). Freed slots are reused last-in first-out, a full file
// doubles its capacity, and compact() moves live vectors down into freed
// slots.
//
// The file has the length of its capacity, but disk blocks only for the
// slots in use and a bounded step ahead: they are reserved before each store,
// so a full disk fails that add (IoError "Failed to allocate vector slot")
// instead of raising SIGBUS. A new file appears under its name only with its
// header written.
//
// Move-only. Not thread-safe: the owner serialises every call.
class VectorStore {
public:
    explicit VectorStore(const VectorStoreConfig& config);
    VectorStore(VectorStore&& other) noexcept;
    VectorStore& operator=(VectorStore&& other) noexcept;
    VectorStore(const VectorStore&) = delete;
    VectorStore& operator=(const VectorStore&) = delete;
    // Flushes the mapping (errors dropped) and closes the file.
    ~VectorStore();

    // Opens config.path / "vectors.bin" or creates it with
    // config.initial_capacity slots. An existing file is opened writable, or
    // read-only where the file or its medium cannot be written (see
    // writable()); it starts with no ids until restore_slots() is called.
    // Call that before any add: until then additions take the slots from 0
    // upwards and overwrite the vectors the file held there. Errors: the
    // mapping's IoError; IoError "Vectors file too small", "Invalid vectors
    // file magic" or "Unsupported vectors file version"; DimensionMismatch
    // "Dimension mismatch: file has D but config has N".
    Result<void> init();

    // Errors: DimensionMismatch "Expected dimension D but got N", DuplicateId
    // "Vector ID already exists", IoError "Failed to allocate vector slot"
    // (growth failed) or "Failed to get slot pointer" (no writable mapping).
    Result<void> add(std::uint64_t id, VectorView vector);

    // NotFound "Vector ID not found". The slot's bytes stay as they are.
    Result<void> remove(std::uint64_t id);

    // A view into the mapping, valid until the next add, compact, growth,
    // restore_slots or close.
    std::optional<VectorView> get(std::uint64_t id) const;
    bool contains(std::uint64_t id) const;
    std::vector<std::uint64_t> all_ids() const;
    // capacity × slot bytes + 16 bytes per stored id.
    std::uint64_t memory_usage() const;

    // Moves live vectors down into freed slots so the live ids hold exactly
    // the slots 0 … count − 1. Does nothing without a writable mapping.
    // IoError "Failed to allocate vector slot" when the slot table cannot grow.
    Result<void> compact();

    // Flushes the mapping synchronously. IoError "Failed to sync mmap".
    Result<void> sync();
    // Closes the file without flushing the mapping; the store then holds no
    // file and its destructor writes nothing. For a copy of a store that
    // belongs to another process (one inherited through fork).
    void close_without_sync() noexcept;

    // Re-establishes which id lives in which slot, typically right after
    // init() reopened an existing file: the current id map and free list are
    // forgotten, ids[i] takes slot i, and slot i's bytes are rewritten from
    // vectors[i] wherever they differ (vectors may point anywhere, the mapping
    // included). The file grows first when there are more ids than slots. All
    // other slots are free, and the next additions take slots ids.size(),
    // ids.size() + 1, … in ascending order.
    //
    // On a read-only store the ids are recorded only when every slot already
    // holds the given bytes. Errors, each leaving the store unchanged:
    // InvalidArgument when the spans differ in length, DimensionMismatch
    // "Expected dimension D but got N" for a vector of the wrong length,
    // DuplicateId "Vector ID already exists" for an id given twice, IoError
    // when the file cannot grow or a read-only slot holds other bytes.
    Result<void> restore_slots(std::span<const std::uint64_t> ids, std::span<const VectorView> vectors);

    // False when the file is open read-only (or not open): every add then
    // fails.
    bool writable() const noexcept { return file_.writable() && file_.data() != nullptr; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t size() const noexcept { return id_to_slot_.size(); }
    std::uint32_t dimension() const noexcept { return config_.dimension; }
    const VectorStoreConfig& config() const noexcept { return config_; }

private:
    static constexpr std::uint64_t NO_SLOT = ~std::uint64_t{0};

    Result<void> create_file(const std::filesystem::path& path, std::uint64_t length);
    std::uint64_t allocate_slot();
    bool grow_to(std::uint64_t new_capacity);
    // Reserves disk blocks for the header and the first `slots` slots; every
    // store into the mapping is preceded by this.
    bool back_slots(std::uint64_t slots);
    float* writable_slot(std::uint64_t slot) noexcept;
    const float* readable_slot(std::uint64_t slot) const noexcept;
    void write_count() noexcept;
    void write_capacity() noexcept;

    VectorStoreConfig config_;
    MemoryMappedFile file_;
    std::unordered_map<std::uint64_t, std::uint64_t> id_to_slot_;
    std::vector<std::uint64_t> free_slots_;
    std::uint64_t capacity_ = 0;
    std::uint64_t slot_bytes_ = 0;
};

}  // namespace kez
