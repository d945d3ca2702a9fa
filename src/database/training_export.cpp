#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "database/database_state.hpp"
#include "database/training_line.hpp"
#include "io/fd_io.hpp"
#include "io/nul_path.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

Error create_failed() { return Error::io_error("Failed to create output file"); }
Error write_failed() { return Error::io_error("Failed to write output file"); }

// Lines are gathered up to this many bytes before they are written, so that a
// large export costs a few writes rather than one per record.
constexpr std::size_t WRITE_CHUNK_BYTES = 64 * 1024;

// The output descriptor, closed however the export ends (a record the JSON
// library refuses raises its exception).
class OutputFile {
public:
    explicit OutputFile(int fd) noexcept : fd_(fd) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // False when the file system reports a failure it had deferred.
    bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// Whether `candidate` names one of the database's own files.
bool is_own_file(const DatabasePaths& paths, const std::filesystem::path& candidate) {
    const std::array own{paths.config_file, paths.index_file, paths.metadata_file, paths.vectors_file,
                         paths.sync_marker_file};
    std::error_code ignored;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(candidate, ignored);
    for (const std::filesystem::path& file : own) {
        // The same file under another name (a link), or the same name for a
        // file that does not exist yet.
        std::error_code status;
        if (std::filesystem::equivalent(candidate, file, status)) return true;
        std::error_code resolved;
        const std::filesystem::path mine = std::filesystem::weakly_canonical(file, resolved);
        if (!resolved && !wanted.empty() && wanted == mine) return true;
    }
    return false;
}

}  // namespace

Result<void> VectorDatabase::export_training_data(const std::filesystem::path& output) const {
    auto locked = lock_shared(state());
    if (!locked) return std::move(locked).error();
    if (has_nul_byte(output.native())) return nul_path_error();
    // Truncating one of our own files would destroy the database.
    if (is_own_file(*(*locked)->paths, output)) return create_failed();

    // Every writer waits for the lock held here, so the open must not wait
    // either: a FIFO or a device is refused, never opened in a blocking way.
    OutputFile out(open_emptied_regular_file(output, 0666));
    if (!out.is_open()) return create_failed();
    std::string pending;
    bool written = true;
    (*locked)->metadata_store->for_each([&](const Metadata& record) {
        if (!written) return;
        pending += training_line(record);
        if (pending.size() < WRITE_CHUNK_BYTES) return;
        written = write_all(out.fd(), pending.data(), pending.size());
        pending.clear();
    });
    if (written && !pending.empty()) written = write_all(out.fd(), pending.data(), pending.size());
    if (!out.close() || !written) return write_failed();
    return {};
}

}  // namespace kez
