// The index file: a little-endian, packed header followed by one record per
// live node (id, level, vector, then one list of ids per layer). Version 2 is
// written; versions 1 and 2 are read.

#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>

#include "core/saturating.hpp"
#include "index/hnsw_state.hpp"
#include "io/atomic_file.hpp"
#include "io/byte_reader.hpp"
#include "io/nul_path.hpp"
#include "kez/hnsw_index.hpp"

namespace kez {
namespace {

// "KEZ" as a multi-character constant: bytes 0x5A 0x45 0x4B 0x00.
constexpr std::uint32_t MAGIC = 0x004B455A;
constexpr std::uint32_t WRITTEN_VERSION = 2;
// A header whose max_level lies outside 0 to 64 is rejected, and this bound also caps the
// per-level vectors that load sizes from it.
constexpr std::int32_t MAX_FILE_LEVEL = 64;

// Link storage a file may make us allocate, beyond its own size. Files that
// this index writes stay far below it; a file that asks for more is hostile.
constexpr std::uint64_t LINK_MEMORY_PER_FILE_BYTE = 16;
// The allowance for link storage is 16 bytes per file byte plus this 64 MiB. For a 1 MiB file that
// is 80 MiB, or 20,971,520 four-byte words.
constexpr std::uint64_t LINK_MEMORY_SLACK = std::uint64_t{64} << 20;

static_assert(std::endian::native == std::endian::little, "the index file is little-endian");

Error invalid_format() { return Error::invalid_format("Invalid file format"); }

// Appends packed little-endian values.
class Encoder {
public:
    // Copies the value's bytes in host order, which the endianness check above makes
    // little-endian. Only trivially copyable types compile.
    template <class T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* bytes = reinterpret_cast<const char*>(&value);
        out_.append(bytes, sizeof(T));
    }
    void put_bytes(const void* data, std::size_t size) { out_.append(static_cast<const char*>(data), size); }
    std::string& bytes() noexcept { return out_; }

private:
    std::string out_;
};

// In a version 1 file, max_elements, ef_construction, ef_search and seed are absent, so config
// keeps the values a default HnswConfig holds for them.
struct FileHeader {
    HnswConfig config;
    std::uint64_t element_count = 0;
    std::int32_t max_level = 0;
    std::uint64_t entry_point = 0;
    std::uint64_t node_count = 0;
};

// Reads the fields in file order and rejects a wrong magic, an unknown version, a short read, an m
// outside MIN_M to MAX_M, or a max_level outside 0 to MAX_FILE_LEVEL.
Result<FileHeader> read_header(ByteReader& in) {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    if (!in.read(magic) || magic != MAGIC) return invalid_format();
    if (!in.read(version)) return invalid_format();
    if (version != 1 && version != 2) {
        return Error::invalid_format("Unsupported file version: " + std::to_string(version));
    }
    FileHeader header;
    HnswConfig& config = header.config;
    std::uint8_t metric = 0;
    bool ok = in.read(config.dimension) && in.read(config.m) && in.read(metric);
    config.metric = static_cast<DistanceMetric>(metric);
    if (version == 2) {
        ok = ok && in.read(config.max_elements) && in.read(config.ef_construction) &&
             in.read(config.ef_search) && in.read(config.seed);
    }
    ok = ok && in.read(header.element_count) && in.read(header.max_level) && in.read(header.entry_point) &&
         in.read(header.node_count);
    if (!ok) return invalid_format();
    if (config.m < hnsw::MIN_M || config.m > hnsw::MAX_M) return invalid_format();
    if (header.max_level < 0 || header.max_level > MAX_FILE_LEVEL) return invalid_format();
    return header;
}

// What a first pass over the records learns before anything is allocated.
struct RecordCensus {
    // longest_list decides the layer 0 room, and upper_layers counts the upper lists to reserve.
    // listed_ids bounds how many new handles list entries can create, and nodes_per_level sizes
    // each level's slot list.
    std::uint64_t longest_list = 0;
    std::uint64_t upper_layers = 0;  // sum of the levels
    std::uint64_t listed_ids = 0;
    std::vector<std::uint64_t> nodes_per_level;
};

}  // namespace

// Writes the whole file while holding the shared lock, so the graph cannot change part way
// through. Lists store handles, which are written as ids through handle_ids. The result is a
// prepared writer, not yet committed, for the caller to finish. The node count field is
// element_count, which load checks against the distinct ids it reads.
Result<AtomicFileWriter> HnswIndex::State::prepare_save(std::string_view path) const {
    if (has_nul_byte(path)) return nul_path_error();
    std::shared_lock lock(mutex_);
    auto writer = AtomicFileWriter::create(std::filesystem::path(path));
    if (!writer) return std::move(writer).error();

    const auto& g = graph_;
    Encoder out;
    out.put(MAGIC);
    out.put(WRITTEN_VERSION);
    out.put(config_.dimension);
    out.put(config_.m);
    out.put(static_cast<std::uint8_t>(config_.metric));
    out.put(config_.max_elements);
    out.put(config_.ef_construction);
    out.put(ef_search());
    out.put(config_.seed);
    out.put(g.element_count);
    out.put(g.max_level);
    out.put(g.entry_point);
    out.put(g.element_count);  // one record per live id
    if (auto written = writer->write(out.bytes()); !written) return std::move(written).error();

    // Each record holds the id, the level, the vector's float32 values, then for each layer from 0
    // to level a u32 count followed by that many u64 ids.
    for (std::uint32_t slot = 0; slot < g.slot_ids.size(); ++slot) {
        if (!is_live(slot)) continue;  // removed, or replaced by a later node
        out.bytes().clear();
        const std::int32_t level = g.slot_levels[slot];
        out.put(g.slot_ids[slot]);
        out.put(level);
        out.put_bytes(row(slot), std::size_t{config_.dimension} * sizeof(float));
        for (std::int32_t layer = 0; layer <= level; ++layer) {
            const std::uint32_t* links = list(slot, layer);
            out.put(links[0]);
            for (std::uint32_t i = 1; i <= links[0]; ++i) out.put(g.handle_ids[links[i]]);
        }
        if (auto written = writer->write(out.bytes()); !written) return std::move(written).error();
    }
    if (auto prepared = writer->prepare(); !prepared) return std::move(prepared).error();
    return std::move(writer).value();
}

// Pass 1 validates every record's size and gathers sizes without building anything. Pass 2
// re-reads the records and builds them, so a truncated or oversized file fails before the large
// allocations.
Result<HnswIndex> HnswIndex::load(std::string_view path) {
    if (has_nul_byte(path)) return nul_path_error();
    const auto bytes = read_file_bytes(std::filesystem::path(path));
    if (!bytes) return Error::io_error("Failed to open file for reading");
    ByteReader in{std::span<const std::byte>(*bytes)};
    auto header_read = read_header(in);
    if (!header_read) return std::move(header_read).error();
    const FileHeader& header = *header_read;
    const std::uint32_t dimension = header.config.dimension;
    const std::uint64_t vector_bytes = std::uint64_t{dimension} * sizeof(float);
    // id, level, vector and at least the length of the layer 0 list.
    if (!in.fits(header.node_count, 8 + 4 + vector_bytes + 4)) return invalid_format();

    // The constructor may clamp m, but read_header has already required it to be in range.
    HnswIndex index(header.config);
    HnswIndex::State& state = *index.state_;
    constexpr std::uint32_t NO_SLOT = State::NO_SLOT;
    const std::size_t records_offset = in.offset();

    // Pass 1: check every record against the bytes that remain, take the sizes
    // the storage needs, and give every record's id its handle first, so live
    // nodes sit at the low handles.
    State::Graph& g = state.graph_;
    g.handle_slots.reserve(static_cast<std::size_t>(header.node_count));
    g.handle_ids.reserve(static_cast<std::size_t>(header.node_count));
    RecordCensus census;
    census.nodes_per_level.assign(static_cast<std::size_t>(header.max_level) + 1, 0);
    for (std::uint64_t r = 0; r < header.node_count; ++r) {
        std::uint64_t id = 0;
        std::int32_t level = 0;
        if (!in.read(id) || !in.read(level)) return invalid_format();
        if (level < 0 || level > header.max_level) return invalid_format();
        state.handle_for(id);
        if (!in.skip(vector_bytes)) return invalid_format();
        for (std::int32_t layer = 0; layer <= level; ++layer) {
            std::uint32_t count = 0;
            if (!in.read(count)) return invalid_format();
            // A list may hold up to 2m ids on layer 0 and m on each layer above it, and each id
            // takes 8 bytes in the file.
            if (count > state.list_limit(layer) || !in.fits(count, 8)) return invalid_format();
            in.skip(std::size_t{count} * 8);
            census.longest_list = std::max<std::uint64_t>(census.longest_list, count);
            census.listed_ids += count;
        }
        census.upper_layers += static_cast<std::uint64_t>(level);
        ++census.nodes_per_level[static_cast<std::size_t>(level)];
    }

    // Layer 0 room grows to fit the longest list read. Each list is within 2m, so the room is too.
    g.capacity0 = static_cast<std::uint32_t>(std::max<std::uint64_t>(g.capacity0, census.longest_list));
    g.capacity_upper = static_cast<std::uint32_t>(std::min<std::uint64_t>(state.config_.m, g.capacity0));
    // Counted in four-byte words: each layer 0 list takes its count word plus capacity0 entries,
    // and each upper list takes one word plus capacity_upper.
    const std::uint64_t list_words = saturating_mul(header.node_count, 1 + std::uint64_t{g.capacity0});
    const std::uint64_t upper_words =
        saturating_mul(census.upper_layers, 1 + std::uint64_t{g.capacity_upper});
    // The min keeps the addition of the slack from overflowing.
    const std::uint64_t allowed_words =
        (std::min(saturating_mul(LINK_MEMORY_PER_FILE_BYTE, bytes->size()), UINT64_MAX - LINK_MEMORY_SLACK) +
         LINK_MEMORY_SLACK) /
        4;
    if (list_words >= allowed_words || upper_words >= allowed_words ||
        list_words + upper_words >= allowed_words) {
        return invalid_format();
    }

    // store_node appends to these containers without reserving, so each is reserved here for every
    // record, using the census. The handle vectors also get room for listed ids that may have no
    // record.
    const auto nodes = static_cast<std::size_t>(header.node_count);
    state.set_block_layout(g.capacity0);
    g.blocks.reserve(nodes * g.block_bytes);
    g.norms.reserve(nodes);
    g.slot_ids.reserve(nodes);
    g.slot_handles.reserve(nodes);
    g.slot_levels.reserve(nodes);
    g.upper_offsets.reserve(nodes);
    g.upper_links.reserve(static_cast<std::size_t>(census.upper_layers) *
                          (1 + std::size_t{g.capacity_upper}));
    g.handle_slots.reserve(g.handle_slots.size() + static_cast<std::size_t>(census.listed_ids));
    g.handle_ids.reserve(g.handle_ids.size() + static_cast<std::size_t>(census.listed_ids));
    const std::size_t levels = census.nodes_per_level.size();
    g.level_heads.assign(levels, 0);
    g.slots_by_level.resize(levels);
    g.live_per_level.assign(levels, 0);
    for (std::size_t level = 0; level < levels; ++level) {
        g.slots_by_level[level].reserve(static_cast<std::size_t>(census.nodes_per_level[level]));
    }

    // Pass 2: build the nodes and their lists.
    ByteReader records{std::span<const std::byte>(*bytes).subspan(records_offset)};
    // Only records make room for a vector: a header alone may name any dimension.
    std::vector<float> vector(header.node_count > 0 ? dimension : 0);
    // Every list gets a fresh list_tag, so seen never needs clearing between lists.
    std::vector<std::uint32_t> seen;  // per handle: last list it appeared in
    std::uint32_t list_tag = 0;
    for (std::uint64_t r = 0; r < header.node_count; ++r) {
        std::uint64_t id = 0;
        std::int32_t level = 0;
        // These reads are left unchecked because pass 1 has already verified that every record
        // fits.
        records.read(id);
        records.read(level);
        records.read_bytes(vector.data(), vector_bytes);
        const std::uint32_t handle = state.handle_for(id);
        const std::uint32_t slot = state.store_node(id, handle, level, vector.data());
        // A later record of the same id supersedes the earlier one.
        if (g.handle_slots[handle] != NO_SLOT) state.mark_dead(g.handle_slots[handle]);
        // mark_dead lowers the old slot's level count. Pointing the handle at the new slot is what
        // makes the old slot fail is_live.
        g.handle_slots[handle] = slot;
        for (std::int32_t layer = 0; layer <= level; ++layer) {
            std::uint32_t count = 0;
            records.read(count);
            std::uint32_t* links = state.list(slot, layer);
            links[0] = count;
            ++list_tag;
            for (std::uint32_t i = 1; i <= count; ++i) {
                std::uint64_t listed = 0;
                records.read(listed);
                const std::uint32_t listed_handle = state.handle_for(listed);
                // handle_for may have just made a handle for an id that has no record, so seen
                // grows to cover every handle.
                if (seen.size() <= listed_handle) seen.resize(g.handle_ids.size(), 0);
                if (seen[listed_handle] == list_tag) return invalid_format();  // an id twice in one list
                seen[listed_handle] = list_tag;
                // Lists hold handles. An id that is listed but has no record keeps a handle whose
                // slot stays NO_SLOT.
                links[i] = listed_handle;
            }
            g.link_count += count;
        }
    }

    // Handles with a slot are the distinct record ids; handles made only by list entries are not
    // counted.
    std::uint64_t distinct = 0;
    for (const std::uint32_t slot : g.handle_slots) distinct += slot != NO_SLOT ? 1 : 0;
    if (distinct != header.element_count) return invalid_format();
    // A non-empty graph must have its entry point among the live ids.
    if (header.element_count > 0 && state.live_slot_of(header.entry_point) == NO_SLOT)
        return invalid_format();
    // The header's counts are taken over only after every check has passed.
    g.element_count = header.element_count;
    g.max_level = header.max_level;
    g.entry_point = header.entry_point;
    return index;
}

}  // namespace kez
