/*
 * Holds a growable run of floats in its own anonymous memory mapping. reserve() maps a fresh
 * zeroed region, copies the live floats across and unmaps the old one. Regions of 32 MiB or more
 * are 2 MiB-aligned and advised for huge pages. append() grows the buffer by at least doubling. A
 * move hands the mapping over and leaves the source empty, and release() unmaps it.
 */
#include "kez/row_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace kez {
namespace {

// 2 MiB, the huge-page size that larger buffers are rounded to and aligned on.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Below this a huge page could waste a large share of the buffer; above it
// at most a few percent.
constexpr std::size_t HUGE_PAGES_FROM = std::size_t{32} << 20;
// 1024 floats (4 KiB) is the smallest capacity a growing append asks for.
constexpr std::size_t MINIMUM_CAPACITY = 1024;  // floats

// Example: round_up(5000, 4096) = 8192. reserve()'s size guard keeps the sum from wrapping.
std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

// `bytes` (a multiple of `alignment`, itself a multiple of the page size) of
// fresh zeroed memory starting at a multiple of `alignment`.
void* map_aligned(std::size_t bytes, std::size_t alignment) {
    // mmap already returns page-aligned memory, so extra room is mapped only for a larger
    // alignment and then trimmed. Example: 32 MiB at 2 MiB alignment maps 34 MiB. If that mapping
    // starts 1 MiB past a boundary, 1 MiB is unmapped at the head and 1 MiB at the tail.
    const std::size_t slack = alignment > static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) ? alignment : 0;
    void* raw = ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* begin = static_cast<char*>(raw);
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    char* start = begin + (round_up(address, alignment) - address);
    if (start > begin) ::munmap(begin, static_cast<std::size_t>(start - begin));
    char* end = start + bytes;
    if (begin + bytes + slack > end) ::munmap(end, static_cast<std::size_t>(begin + bytes + slack - end));
    return start;
}

}  // namespace

// The source is left with a null pointer and zero sizes, so its destructor unmaps nothing.
RowBuffer::RowBuffer(RowBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

RowBuffer& RowBuffer::operator=(RowBuffer&& other) noexcept {
    // Without this check, a self-move would unmap the buffer's own storage before taking it back.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
}

RowBuffer::~RowBuffer() { release(); }

void RowBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, mapped_bytes_);
    data_ = nullptr;
    size_ = capacity_ = mapped_bytes_ = 0;
}

void RowBuffer::reserve(std::size_t floats) {
    if (floats <= capacity_) return;
    // This limit leaves room for page and huge-page rounding plus map_aligned's slack, so no size
    // computed below can wrap.
    if (floats > (SIZE_MAX - 2 * HUGE_PAGE) / sizeof(float)) throw std::bad_alloc();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t bytes = round_up(floats * sizeof(float), page);
    // Example: 10,000,000 floats is 40,000,000 bytes, which reaches the 32 MiB threshold. It is
    // rounded up to 20 huge pages (41,943,040 bytes), giving a capacity of 10,485,760 floats.
    const bool huge = bytes >= HUGE_PAGES_FROM;
    if (huge) bytes = round_up(bytes, HUGE_PAGE);
    auto* fresh = static_cast<float*>(map_aligned(bytes, huge ? HUGE_PAGE : page));
    // Only a hint: without transparent huge pages the buffer works as is.
    if (huge) ::madvise(fresh, bytes, MADV_HUGEPAGE);
    // The copy must happen before release(), which unmaps data_ and zeroes size_; that is why the
    // count is saved in kept.
    if (size_ > 0) std::memcpy(fresh, data_, size_ * sizeof(float));
    const std::size_t kept = size_;
    release();
    data_ = fresh;
    size_ = kept;
    // Capacity covers the whole rounded mapping, so it can exceed what was asked for.
    capacity_ = bytes / sizeof(float);
    mapped_bytes_ = bytes;
}

void RowBuffer::append(const void* values, std::size_t count) {
    if (count == 0) return;
    // size_ never exceeds capacity_, so this subtraction cannot wrap.
    if (count > capacity_ - size_) {
        if (count > SIZE_MAX / sizeof(float) - size_) throw std::bad_alloc();
        // Example with 4 KiB pages: appending 384 floats to an empty buffer reserves 1024 floats,
        // one page. A later append at size 1024 reserves max(1408, 2048, 1024) = 2048.
        reserve(std::max({size_ + count, 2 * capacity_, MINIMUM_CAPACITY}));
    }
    // values is read as raw bytes: count floats' worth, with no alignment required.
    std::memcpy(data_ + size_, values, count * sizeof(float));
    size_ += count;
}

}  // namespace kez
