#pragma once

// Putting the files of a sync in place so that a sync cut short anywhere
// leaves every id wholly as it was or wholly as it becomes. "index.hnsw"
// holds the vectors and "metadata.jsonl" the records, and an opening judges
// each record by the index it finds: a new index beside the old records
// would bring back a removed record without its vector, and the old index
// beside the new records a removed vector without its record. One rename is
// atomic; two are made atomic together by a marker file written (atomically)
// before them and removed after them.
//
// The marker, "sync.pending" in the database directory, holds two lines,
// each ended by a line feed: the file name of the temporary that replaces
// "index.hnsw", then that of the one that replaces "metadata.jsonl", as the
// atomic writer names them ("index.hnsw.tmp." and six letters or digits),
// beside the file each replaces (a symlink's resolved file). Finding it, an
// opening completes the renames: a temporary that is gone was renamed
// already. The marker is read as untrusted input: anything else in it
// renames nothing, and only regular files are renamed.

#include <optional>

#include "io/atomic_file.hpp"
#include "kez/database_paths.hpp"
#include "kez/types/error.hpp"

namespace kez {

// The prepared replacements of a sync; either may be absent (unchanged).
struct SyncFiles {
    std::optional<AtomicFileWriter> index;
    std::optional<AtomicFileWriter> metadata;
};

// Renames the prepared files over "index.hnsw" and "metadata.jsonl", through
// the marker when there are two. The errors are those each file's own sync
// gave: the index writer's IoError, "Failed to write metadata file" for the
// records; writing the marker fails with the atomic writer's IoError. When
// the records' rename fails after the index's, the marker and the records'
// temporary stay for finish_interrupted_sync to complete.
Result<void> install_sync_files(const DatabasePaths& paths, SyncFiles& files);

// Completes the sync that the marker describes and removes the marker; true
// when it renamed a file (the records' file may have been replaced), false
// when there was nothing to rename. A marker whose renames are all done and
// durable but that cannot be removed (on read-only media, say) stays,
// harmless: it renames nothing any more. IoError "Failed to finish an
// interrupted sync" when the marker cannot be read or a rename or the sync of
// a directory fails: the directory is then left for a later attempt, and
// must not be opened half-synchronised. Only safe under the directory lock,
// with no sync running.
Result<bool> finish_interrupted_sync(const DatabasePaths& paths);

// Refuses a database directory whose marker no sync could ever replace: a
// directory is in its place (itself, not a symlink to one). Every sync that
// replaces both files would then fail, the one made when a handle goes
// without a word, and a marker it stands for would never be completed.
// Anything else there (a FIFO, a socket, a symlink to anything) the opening
// removes, and the next sync writes its marker in its place. IoError
// `Failed to finish an interrupted sync: "sync.pending" is not a file`;
// nothing is changed.
Result<void> check_sync_marker_replaceable(const DatabasePaths& paths);

}  // namespace kez
