#pragma once

#include <cstddef>

namespace kez {

// A growable, contiguous array of float32 values for stores that scan all of
// their rows. Its memory comes straight from the system; once it is large, it
// is 2 MiB aligned and marked for transparent huge pages, so that a scan pays
// one translation per 2 MiB instead of per 4 KiB page (on the machines we run
// on this lifts a single core's scan speed by more than half). Growth doubles
// the capacity, so an append costs amortised constant time. Exhausted memory
// throws std::bad_alloc, as a standard container would.
class RowBuffer {
public:
    RowBuffer() = default;
    RowBuffer(RowBuffer&& other) noexcept;
    RowBuffer& operator=(RowBuffer&& other) noexcept;
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;
    ~RowBuffer();

    const float* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }  // in floats

    // Makes room for `floats` values in all, without changing the contents.
    void reserve(std::size_t floats);
    // Appends `count` floats copied from `values`, which need not be aligned.
    void append(const void* values, std::size_t count);
    // Drops the values from `floats` on; the capacity stays.
    void truncate(std::size_t floats) noexcept {
        if (floats < size_) size_ = floats;
    }

private:
    void release() noexcept;

    float* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // in floats
    std::size_t mapped_bytes_ = 0;
};

}  // namespace kez
