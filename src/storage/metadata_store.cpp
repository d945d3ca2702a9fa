#include "kez/metadata_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "io/atomic_file.hpp"
#include "io/byte_reader.hpp"
#include "io/fd_io.hpp"
#include "storage/metadata_json.hpp"

namespace kez {
namespace {

// True when a non-empty file does not end with a line feed, as after a crash
// in the middle of an append.
bool ends_mid_line(int fd, off_t size) {
    if (size <= 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

}  // namespace

MetadataStore::MetadataStore(std::filesystem::path path) : path_(std::move(path)) {}

MetadataStore::MetadataStore(MetadataStore&& other) noexcept { take_over(other); }

MetadataStore& MetadataStore::operator=(MetadataStore&& other) noexcept {
    if (this != &other) {
        (void)sync();
        close_append_stream();
        take_over(other);
    }
    return *this;
}

MetadataStore::~MetadataStore() {
    (void)sync();
    close_append_stream();
}

void MetadataStore::close_without_sync() noexcept {
    dirty_ = false;
    close_append_stream();
}

void MetadataStore::take_over(MetadataStore& other) noexcept {
    path_ = std::move(other.path_);
    entries_ = std::move(other.entries_);
    by_date_ = std::move(other.by_date_);
    by_asset_ = std::move(other.by_asset_);
    by_type_ = std::move(other.by_type_);
    append_fd_ = std::exchange(other.append_fd_, -1);
    dirty_ = std::exchange(other.dirty_, false);
    // The source is left empty and clean, so it never rewrites the file.
    other.path_.clear();
    other.entries_.clear();
    other.by_date_.clear();
    other.by_asset_.clear();
    for (IdSet& ids : other.by_type_) ids.clear();
}

Result<void> MetadataStore::init() {
    if (std::filesystem::exists(path_)) return load();
    return {};
}

Result<void> MetadataStore::load() {
    // Only a regular file: a FIFO would block the open forever and a device
    // such as /dev/zero would make one endless line.
    std::size_t size = 0;
    const int fd = open_regular_file(path_, O_RDONLY, &size);
    if (fd < 0) return Error::io_error("Failed to open metadata file");
    const auto bytes = read_to_end(fd, size);
    ::close(fd);
    // Stopping half-way silently would let the next rewrite drop the records
    // that were never read.
    if (!bytes) return Error::io_error("Failed to read metadata file");

    std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty()) continue;
        if (auto metadata = metadata_from_json_line(line)) store(*metadata);
    }
    return {};
}

void MetadataStore::store(const Metadata& metadata) {
    auto [entry, inserted] = entries_.try_emplace(metadata.id);
    if (!inserted) unindex(entry->second);
    entry->second = metadata;
    index(entry->second);
}

void MetadataStore::index(const Metadata& metadata) {
    const auto add_to = [&](StringIndex& index, const std::string& key) {
        auto found = index.find(key);
        if (found == index.end()) found = index.emplace(key, IdSet{}).first;
        found->second.insert(metadata.id);
    };
    add_to(by_date_, metadata.date);
    add_to(by_asset_, metadata.asset);
    by_type_[static_cast<std::uint8_t>(metadata.type)].insert(metadata.id);
}

void MetadataStore::unindex(const Metadata& metadata) {
    const auto remove_from = [&](StringIndex& index, const std::string& key) {
        const auto found = index.find(key);
        if (found == index.end()) return;
        found->second.erase(metadata.id);
        if (found->second.empty()) index.erase(found);
    };
    remove_from(by_date_, metadata.date);
    remove_from(by_asset_, metadata.asset);
    by_type_[static_cast<std::uint8_t>(metadata.type)].erase(metadata.id);
}

Result<void> MetadataStore::add(const Metadata& metadata) {
    store(metadata);
    dirty_ = true;
    return append_line(metadata_to_json_line(metadata));
}

Result<void> MetadataStore::append_line(const std::string& line) {
    const Error failed = Error::io_error("Failed to open metadata file for append");
    if (append_fd_ < 0) {
        do {
            append_fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        } while (append_fd_ < 0 && errno == EINTR);
        if (append_fd_ < 0) return failed;
    }
    struct stat status {};
    if (::fstat(append_fd_, &status) != 0) {
        close_append_stream();
        return failed;
    }
    // A line left unfinished by an earlier failure or crash is closed off
    // first; otherwise this line would be glued to it and both would be lost.
    const bool needs_break = ends_mid_line(append_fd_, status.st_size);

    std::string bytes;
    bytes.reserve(line.size() + 2);
    if (needs_break) bytes += '\n';
    bytes += line;
    bytes += '\n';
    if (!write_all(append_fd_, bytes.data(), bytes.size())) {
        // Cut off whatever part of the line made it, and start over with a
        // fresh stream next time.
        (void)::ftruncate(append_fd_, status.st_size);
        close_append_stream();
        return failed;
    }
    return {};
}

void MetadataStore::close_append_stream() noexcept {
    if (append_fd_ >= 0) {
        ::close(append_fd_);
        append_fd_ = -1;
    }
}

Result<void> MetadataStore::update(const Metadata& metadata) {
    store(metadata);
    dirty_ = true;
    return {};
}

Result<void> MetadataStore::remove(std::uint64_t id) {
    if (const auto found = entries_.find(id); found != entries_.end()) {
        unindex(found->second);
        entries_.erase(found);
    }
    dirty_ = true;
    return {};
}

std::optional<Metadata> MetadataStore::get(std::uint64_t id) const {
    const Metadata* record = find(id);
    if (record == nullptr) return std::nullopt;
    return *record;
}

const Metadata* MetadataStore::find(std::uint64_t id) const {
    const auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second;
}

std::vector<Metadata> MetadataStore::copies_of(const IdSet* ids) const {
    std::vector<Metadata> records;
    if (ids == nullptr) return records;
    records.reserve(ids->size());
    for (const std::uint64_t id : *ids) records.push_back(entries_.at(id));
    return records;
}

std::vector<Metadata> MetadataStore::find_by_date(std::string_view date) const {
    const auto found = by_date_.find(date);
    return copies_of(found == by_date_.end() ? nullptr : &found->second);
}

std::vector<Metadata> MetadataStore::find_by_type(DocumentType type) const {
    return copies_of(&by_type_[static_cast<std::uint8_t>(type)]);
}

std::vector<Metadata> MetadataStore::find_by_asset(std::string_view asset) const {
    const auto found = by_asset_.find(asset);
    return copies_of(found == by_asset_.end() ? nullptr : &found->second);
}

std::vector<Metadata> MetadataStore::all() const {
    std::vector<Metadata> records;
    records.reserve(entries_.size());
    for (const auto& [id, metadata] : entries_) records.push_back(metadata);
    return records;
}

Result<void> MetadataStore::sync() {
    auto prepared = prepare_sync();
    if (!prepared) return std::move(prepared).error();
    if (!*prepared) return {};
    if (!(*prepared)->install()) return Error::io_error("Failed to write metadata file");
    dirty_ = false;
    return {};
}

Result<std::optional<AtomicFileWriter>> MetadataStore::prepare_sync() {
    if (!dirty_) return std::optional<AtomicFileWriter>();

    std::string content;
    for (const auto& [id, metadata] : entries_) {
        content += metadata_to_json_line(metadata);
        content += '\n';
    }

    // Removing an unknown id or re-storing an unchanged record marks the
    // store dirty without changing what the file must hold.
    std::error_code error;
    const auto current_size = std::filesystem::file_size(path_, error);
    if (!error && current_size == content.size()) {
        const auto current = read_file_bytes(path_);
        if (current && current->size() == content.size() &&
            std::equal(content.begin(), content.end(), current->begin(),
                       [](char a, std::byte b) { return static_cast<std::byte>(a) == b; })) {
            dirty_ = false;
            return std::optional<AtomicFileWriter>();
        }
    }

    auto writer = AtomicFileWriter::create(path_);
    if (!writer) return Error::io_error("Failed to open metadata file for writing");
    // The append stream refers to the file about to be replaced; it is closed
    // first, because an install that fails after the rename (the directory
    // would not sync) has still replaced it, and appends must reach the file
    // under the name. Nothing appends between this and the install: the
    // owner serialises writers.
    close_append_stream();
    if (!writer->write(content) || !writer->prepare())
        return Error::io_error("Failed to write metadata file");
    return std::optional<AtomicFileWriter>(std::move(writer).value());
}

}  // namespace kez
