// The flat index file: a packed little-endian header (magic "FLAT" as a
// multi-character constant, so the file starts "TALF"; version; dimension;
// metric byte; record count), then per record the u64 id and the vector's
// float32 values. Nothing else.

#include <bit>
#include <filesystem>
#include <string>

#include "io/atomic_file.hpp"
#include "io/byte_reader.hpp"
#include "io/nul_path.hpp"
#include "kez/flat_index.hpp"

namespace kez {
namespace {

constexpr std::uint32_t MAGIC = 0x464C4154;
constexpr std::uint32_t VERSION = 1;

static_assert(std::endian::native == std::endian::little, "the flat index file is little-endian");

Error invalid_format() { return Error::invalid_format("Invalid file format"); }

}  // namespace

Result<void> FlatIndex::save(std::string_view path) const {
    if (has_nul_byte(path)) return nul_path_error();
    auto writer = AtomicFileWriter::create(std::filesystem::path(path));
    if (!writer) return std::move(writer).error();
    const std::uint64_t count = ids_.size();
    bool ok = writer->write_value(MAGIC) && writer->write_value(VERSION) && writer->write_value(dimension_) &&
              writer->write_value(static_cast<std::uint8_t>(metric_)) && writer->write_value(count);
    const std::size_t vector_bytes = std::size_t{dimension_} * sizeof(float);
    for (std::size_t position = 0; ok && position < ids_.size(); ++position) {
        ok = writer->write_value(ids_[position]) &&
             (vector_bytes == 0 || writer->write(row(position).data, vector_bytes));
    }
    // A failed write is remembered by the writer; commit reports it and keeps
    // the previous file.
    return writer->commit();
}

Result<FlatIndex> FlatIndex::load(std::string_view path) {
    if (has_nul_byte(path)) return nul_path_error();
    const auto bytes = read_file_bytes(std::filesystem::path(path));
    if (!bytes) return Error::io_error("Failed to open file for reading");
    ByteReader in{std::span<const std::byte>(*bytes)};

    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    if (!in.read(magic) || magic != MAGIC || !in.read(version)) return invalid_format();
    if (version != VERSION) {
        return Error::invalid_format("Unsupported file version: " + std::to_string(version));
    }
    std::uint32_t dimension = 0;
    std::uint8_t metric = 0;
    std::uint64_t count = 0;
    if (!in.read(dimension) || !in.read(metric) || !in.read(count)) return invalid_format();
    // The records must fill the rest of the file exactly.
    const std::uint64_t vector_bytes = std::uint64_t{dimension} * sizeof(float);
    const std::uint64_t record_bytes = sizeof(std::uint64_t) + vector_bytes;
    if (!in.fits(count, record_bytes) || in.remaining() != count * record_bytes) return invalid_format();

    FlatIndex index(dimension, static_cast<DistanceMetric>(metric));
    const auto records = static_cast<std::size_t>(count);
    index.ids_.reserve(records);
    index.rows_.reserve(records * dimension);
    index.id_to_index_.reserve(records);
    for (std::size_t r = 0; r < records; ++r) {
        std::uint64_t id = 0;
        in.read(id);
        index.append(id, bytes->data() + in.offset());
        in.skip(static_cast<std::size_t>(vector_bytes));
    }
    return index;
}

}  // namespace kez
