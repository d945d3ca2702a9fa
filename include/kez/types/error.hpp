#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kez {

// Error codes that travel with every failure inside the library. Python sees
// only the message; the code lets C++ callers branch on the kind of failure.
enum class ErrorCode : std::uint8_t {
    DimensionMismatch = 1,
    DuplicateId = 2,
    InvalidInput = 5,
    NotFound = 6,
    CapacityExceeded = 7,
    InvalidFormat = 8,
    IoError = 10,
    InvalidArgument = 13,
    NotImplemented = 15,
};

// A failure: its kind and the message the caller sees. Built through the
// named constructors, one per kind, so a failure reads as what it is.
struct Error {
    ErrorCode code = ErrorCode::InvalidArgument;
    std::string message;

    static Error dimension_mismatch(std::string text) {
        return {ErrorCode::DimensionMismatch, std::move(text)};
    }
    static Error duplicate_id(std::string text) { return {ErrorCode::DuplicateId, std::move(text)}; }
    static Error invalid_input(std::string text) { return {ErrorCode::InvalidInput, std::move(text)}; }
    static Error not_found(std::string text) { return {ErrorCode::NotFound, std::move(text)}; }
    static Error capacity_exceeded(std::string text) {
        return {ErrorCode::CapacityExceeded, std::move(text)};
    }
    static Error invalid_format(std::string text) { return {ErrorCode::InvalidFormat, std::move(text)}; }
    static Error io_error(std::string text) { return {ErrorCode::IoError, std::move(text)}; }
    static Error invalid_argument(std::string text) { return {ErrorCode::InvalidArgument, std::move(text)}; }
    static Error not_implemented(std::string text) { return {ErrorCode::NotImplemented, std::move(text)}; }
};

// A value or an Error. Fallible operations return this instead of throwing.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }

    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace kez
