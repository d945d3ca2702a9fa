#include "database/sync_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "io/fd_io.hpp"
#include "io/regular_file.hpp"

namespace kez {
namespace {

// Two file names and their line feeds take far less; a longer file is not
// a marker we wrote, and is not read.
constexpr off_t LONGEST_MARKER = 1024;

constexpr FileMessages MARKER_MESSAGES{"Failed to finish an interrupted sync",
                                       "Failed to finish an interrupted sync"};

Error finish_failed() { return Error::io_error(MARKER_MESSAGES.open_failed); }

Error metadata_failed() { return Error::io_error("Failed to write metadata file"); }

struct MarkedTemporaries {
    std::string index;
    std::string metadata;
};

// The two lines of a marker, each ended by a line feed, or nothing.
std::optional<MarkedTemporaries> parse_marker(std::string_view text) {
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos) return std::nullopt;
    const std::size_t second_end = text.find('\n', first_end + 1);
    if (second_end == std::string_view::npos || second_end + 1 != text.size()) return std::nullopt;
    return MarkedTemporaries{std::string(text.substr(0, first_end)),
                             std::string(text.substr(first_end + 1, second_end - first_end - 1))};
}

// Renames the temporary `name` beside `file` over it, unless it is gone (the
// sync renamed it already) or is not a regular file (nothing a writer of
// ours made). False when the rename fails.
bool complete_rename(const std::filesystem::path& file, const std::string& name,
                     std::vector<std::filesystem::path>& touched) {
    const std::filesystem::path temporary = file.parent_path() / name;
    struct stat status {};
    if (::lstat(temporary.c_str(), &status) != 0) return errno == ENOENT;
    if (!S_ISREG(status.st_mode)) return true;
    if (::rename(temporary.c_str(), file.c_str()) != 0) return false;
    if (touched.empty() || touched.back() != file.parent_path()) touched.push_back(file.parent_path());
    return true;
}

// Syncs the directories of the two files, each once and neither when it is
// `synced_anyway`, failing as each file's own sync does.
Result<void> sync_directories(const std::filesystem::path& index_directory,
                              const std::filesystem::path& metadata_directory,
                              const std::filesystem::path& synced_anyway = {}) {
    if (index_directory != synced_anyway && !sync_directory(index_directory)) {
        return Error::io_error("Failed to flush directory");
    }
    if (metadata_directory != synced_anyway && metadata_directory != index_directory &&
        !sync_directory(metadata_directory)) {
        return metadata_failed();
    }
    return {};
}

Result<void> install_together(const DatabasePaths& paths, AtomicFileWriter& index,
                              AtomicFileWriter& metadata) {
    // A marker naming a temporary whose directory entry a power loss could
    // still undo would take the lost temporary for one already renamed, and
    // pair the new file with the old one. Every temporary's directory is
    // therefore durable before the marker is written; the marker's own write
    // makes its directory so, with every temporary in it.
    const std::filesystem::path index_directory = index.target().parent_path();
    const std::filesystem::path metadata_directory = metadata.target().parent_path();
    if (auto synced = sync_directories(index_directory, metadata_directory,
                                       replaced_file(paths.sync_marker_file).parent_path());
        !synced) {
        return synced;
    }
    const std::string marker =
        index.temporary().filename().string() + "\n" + metadata.temporary().filename().string() + "\n";
    // Should this fail after the marker's own rename, the marker names two
    // temporaries that go with their writers: an opening takes them for
    // renames done, and finds both files as they were.
    if (auto marked = write_file_atomically(paths.sync_marker_file, marker); !marked) return marked;
    if (auto renamed = index.rename_into_place(); !renamed) {
        // Nothing is replaced yet. Should the marker stay, it is as above.
        (void)::unlink(paths.sync_marker_file.c_str());
        return renamed;
    }
    if (auto renamed = metadata.rename_into_place(); !renamed) {
        // The new index is in place: the records must follow it, at the next
        // sync or opening, which completes the marker.
        metadata.keep_temporary();
        return metadata_failed();
    }
    // Until both renames are durable the marker stays, to complete them
    // after a power loss.
    if (auto synced = sync_directories(index_directory, metadata_directory); !synced) return synced;
    // A marker that stays names temporaries that are gone: it renames nothing.
    (void)::unlink(paths.sync_marker_file.c_str());
    (void)sync_directory(paths.root);
    return {};
}

}  // namespace

Result<void> install_sync_files(const DatabasePaths& paths, SyncFiles& files) {
    if (files.index && files.metadata) return install_together(paths, *files.index, *files.metadata);
    if (files.index) return files.index->install();
    if (files.metadata && !files.metadata->install()) return metadata_failed();
    return {};
}

Result<void> check_sync_marker_replaceable(const DatabasePaths& paths) {
    struct stat status {};
    if (::lstat(paths.sync_marker_file.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    return Error::io_error(std::string(MARKER_MESSAGES.open_failed) + ": \"" +
                           paths.sync_marker_file.filename().string() + "\" is not a file");
}

Result<bool> finish_interrupted_sync(const DatabasePaths& paths) {
    const std::filesystem::path& marker = paths.sync_marker_file;
    struct stat status {};
    if (::lstat(marker.c_str(), &status) != 0) {
        if (errno == ENOENT) return false;
        return finish_failed();
    }
    std::optional<MarkedTemporaries> marked;
    if (S_ISREG(status.st_mode) && status.st_size <= LONGEST_MARKER) {
        auto text = read_regular_file(marker, MARKER_MESSAGES);
        if (!text) return finish_failed();
        marked = parse_marker(*text);
    }
    // Both names are checked before anything is renamed: a marker is taken
    // whole or not at all.
    const std::filesystem::path index = replaced_file(paths.index_file);
    const std::filesystem::path metadata = replaced_file(paths.metadata_file);
    std::vector<std::filesystem::path> touched;
    if (marked && is_temporary_name_of(index, marked->index) &&
        is_temporary_name_of(metadata, marked->metadata)) {
        if (!complete_rename(index, marked->index, touched) ||
            !complete_rename(metadata, marked->metadata, touched)) {
            return finish_failed();
        }
        for (const std::filesystem::path& directory : touched) {
            if (!sync_directory(directory)) return finish_failed();
        }
    }
    // Every rename it names is done and durable by now, so a marker that
    // cannot be removed (on read-only media, say) renames nothing at the next
    // opening either, and the next sync that writes a marker replaces it.
    if (::unlink(marker.c_str()) == 0 || errno == ENOENT) {
        (void)sync_directory(paths.root);  // as after a sync: a marker that stays renames nothing
    }
    return !touched.empty();
}

}  // namespace kez
