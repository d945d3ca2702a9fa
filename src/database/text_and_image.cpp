// The text and image operations. This build has no encoders, so the four
// encoding operations answer with a fixed error that names the missing build
// option; they touch nothing and take no id.

#include <string>

#include "database/entry_records.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

// Builds the NotImplemented error that each encoding operation returns, such as "Text encoding
// requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)".
Error missing_encoder(const char* what) {
    return Error::not_implemented(std::string(what) + " requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)");
}

// Adds each input with its record through `add`, in order, and collects the ids; the two spans
// must pair up one to one.
template <class Input, class Add>
Result<std::vector<std::uint64_t>> add_each(std::span<const Input> inputs, std::span<const Metadata> records,
                                            const char* size_message, Add add) {
    // A size mismatch is refused before any call to `add`, so nothing is added.
    if (inputs.size() != records.size()) return Error::invalid_argument(size_message);
    // Empty spans give an empty id list without calling `add`.
    std::vector<std::uint64_t> ids;
    ids.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto id = add(inputs[i], records[i]);
        // The first failure stops the loop, and its message is prefixed with the position, e.g.
        // "Failed at index 2: ...". Ids added at earlier indices stay added and are not returned.
        if (!id) {
            return Error::invalid_input("Failed at index " + std::to_string(i) + ": " + id.error().message);
        }
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace

Result<std::uint64_t> VectorDatabase::add_text(std::string_view, const Metadata&, const IngestOptions&) {
    return missing_encoder("Text encoding");
}

// Builds the record from the type and date through text_record, then defers to the full overload,
// so it returns the same error.
Result<std::uint64_t> VectorDatabase::add_text(std::string_view text, DocumentType type,
                                               std::string_view date, const IngestOptions& options) {
    return add_text(text, text_record(type, date), options);
}

Result<std::uint64_t> VectorDatabase::add_image(const std::filesystem::path&, const Metadata&,
                                                const IngestOptions&) {
    return missing_encoder("Image encoding");
}

// Derives the record from the path alone, then takes the same route as the overload with explicit
// metadata.
Result<std::uint64_t> VectorDatabase::add_image(const std::filesystem::path& path,
                                                const IngestOptions& options) {
    return add_image(path, image_record(path), options);
}

Result<std::vector<QueryResult>> VectorDatabase::query_text(std::string_view, const QueryOptions&) {
    return missing_encoder("Text query");
}

Result<std::vector<QueryResult>> VectorDatabase::query_image(const std::filesystem::path&,
                                                             const QueryOptions&) {
    return missing_encoder("Image query");
}

Result<std::vector<std::uint64_t>> VectorDatabase::add_texts(std::span<const std::string> texts,
                                                             std::span<const Metadata> records) {
    // Every text goes through add_text with default ingest options, so in this build a non-empty
    // batch fails at index 0 with the encoder error.
    return add_each(texts, records, "Texts and metadata arrays must have the same size",
                    [this](const std::string& text, const Metadata& record) {
                        return add_text(text, record, IngestOptions{});
                    });
}

Result<std::vector<std::uint64_t>> VectorDatabase::add_images(std::span<const std::filesystem::path> paths,
                                                              std::span<const Metadata> records) {
    return add_each(paths, records, "Paths and metadata arrays must have the same size",
                    [this](const std::filesystem::path& path, const Metadata& record) {
                        return add_image(path, record, IngestOptions{});
                    });
}
}  // namespace kez
