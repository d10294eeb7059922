// Errors as values.
//
// `Result<T>` holds either a value or an `Error`. Its member names follow
// std::expected (has_value, value, error, operator*, operator->), so moving
// to the standard type later is one alias. No exception crosses a module
// boundary: modules that wrap throwing libraries catch and convert here.
//
// `Error` carries a Windows-style code (the codes the user-facing message
// tables are keyed on), the errno it came from (0 when none) and a message.
// An error made from the system's own answer is marked so: its text can be
// rebuilt from its numbers (platform::os_error_text), whatever message a
// caller put on it since.
// `Error::kind` separates "not found" from other failures and names the
// format errors ("invalid input", "invalid data") that parsers report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace qmk {

enum class ErrorKind : uint8_t {
    Io,            // the OS refused or failed
    NotFound,      // the thing asked for does not exist
    InvalidInput,  // the caller's argument cannot be used
    InvalidData,   // stored or received bytes are malformed
    Unsupported,   // this platform or volume cannot do it
    Cancelled,     // stopped on request
    Other,
};

/// Windows error codes used by the message tables.
namespace wincode {
inline constexpr uint32_t SUCCESS = 0;
inline constexpr uint32_t INVALID_FUNCTION = 1;
inline constexpr uint32_t FILE_NOT_FOUND = 2;
inline constexpr uint32_t PATH_NOT_FOUND = 3;
inline constexpr uint32_t TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ACCESS_DENIED = 5;
inline constexpr uint32_t NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t OUTOFMEMORY = 14;
inline constexpr uint32_t NOT_SAME_DEVICE = 17;
inline constexpr uint32_t WRITE_PROTECT = 19;
inline constexpr uint32_t SHARING_VIOLATION = 32;
inline constexpr uint32_t LOCK_VIOLATION = 33;
inline constexpr uint32_t HANDLE_DISK_FULL = 39;
inline constexpr uint32_t NOT_SUPPORTED = 50;
inline constexpr uint32_t INVALID_PARAMETER = 87;
inline constexpr uint32_t DISK_FULL = 112;
inline constexpr uint32_t DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ALREADY_EXISTS = 183;
inline constexpr uint32_t FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t DIRECTORY = 267;
inline constexpr uint32_t IO_DEVICE = 1117;
inline constexpr uint32_t DISK_QUOTA_EXCEEDED = 1295;
inline constexpr uint32_t NO_SYSTEM_RESOURCES = 1450;
}  // namespace wincode

/// An error value. Built only through the named factories below (one per kind),
/// refined with `with_code` and `with_errno`; never field by field in order.
struct Error {
    ErrorKind kind = ErrorKind::Other;
    uint32_t code = 0;  // Windows-style code, 0 when none applies
    int sys_errno = 0;  // the errno it came from, 0 when none
    std::string message;
    bool from_os = false;  // the numbers are the system's own answer, not chosen here

    Error() = default;

    static Error io(std::string msg) { return {ErrorKind::Io, 0, std::move(msg)}; }
    static Error not_found(std::string msg) {
        return {ErrorKind::NotFound, wincode::FILE_NOT_FOUND, std::move(msg)};
    }
    static Error invalid_input(std::string msg) {
        return {ErrorKind::InvalidInput, wincode::INVALID_PARAMETER, std::move(msg)};
    }
    static Error invalid_data(std::string msg) {
        return {ErrorKind::InvalidData, 0, std::move(msg)};
    }
    static Error unsupported(std::string msg) {
        return {ErrorKind::Unsupported, wincode::NOT_SUPPORTED, std::move(msg)};
    }
    static Error cancelled(std::string msg) { return {ErrorKind::Cancelled, 0, std::move(msg)}; }
    static Error other(std::string msg) { return {ErrorKind::Other, 0, std::move(msg)}; }
    /// An error of a kind chosen at run time (an OS error mapped by its number).
    static Error of_kind(ErrorKind kind, std::string msg) { return {kind, 0, std::move(msg)}; }

    /// The same error with another Windows-style code.
    Error with_code(uint32_t c) && {
        code = c;
        return std::move(*this);
    }
    /// The same error with the errno it came from.
    Error with_errno(int e) && {
        sys_errno = e;
        return std::move(*this);
    }

    /// The same error marked as the system's own answer (only the platform's error factories
    /// do this).
    Error from_os_answer() && {
        from_os = true;
        return std::move(*this);
    }

    bool is_not_found() const { return kind == ErrorKind::NotFound; }

  private:
    Error(ErrorKind k, uint32_t c, std::string msg) : kind(k), code(c), message(std::move(msg)) {}
};

/// Reading the value of a result that holds an error is a caller's bug: the
/// program stops with the error's message rather than an anonymous exception.
[[noreturn]] inline void value_of_error(const Error& e) {
    std::fprintf(stderr, "Result::value() called on an error: %s\n", e.message.c_str());
    std::fflush(stderr);
    std::abort();
}

template <typename E>
struct Unexpected {
    E err;
};

inline Unexpected<Error> unexpected(Error e) { return {std::move(e)}; }

template <typename T>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = Error;

    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
    Result(Unexpected<Error> e) : v_(std::in_place_index<1>, std::move(e.err)) {}  // NOLINT
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}                  // NOLINT

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        if (!has_value()) value_of_error(error());
        return *std::get_if<0>(&v_);
    }
    const T& value() const& {
        if (!has_value()) value_of_error(error());
        return *std::get_if<0>(&v_);
    }
    T&& value() && {
        if (!has_value()) value_of_error(error());
        return std::move(*std::get_if<0>(&v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return *error_ptr(); }
    const Error& error() const& { return *const_cast<Result*>(this)->error_ptr(); }
    Error&& error() && { return std::move(*error_ptr()); }

    template <typename U>
    T value_or(U&& other) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(other));
    }

  private:
    Error* error_ptr() {
        Error* e = std::get_if<1>(&v_);
        if (e == nullptr) {
            std::fputs("Result::error() called on a value\n", stderr);
            std::abort();
        }
        return e;
    }

    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    using value_type = void;
    using error_type = Error;

    Result() = default;
    Result(Unexpected<Error> e) : err_(std::move(e.err)), ok_(false) {}  // NOLINT
    Result(Error e) : err_(std::move(e)), ok_(false) {}                  // NOLINT

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {
        if (!ok_) value_of_error(err_);
    }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }

  private:
    Error err_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace qmk
