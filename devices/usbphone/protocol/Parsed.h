#pragma once
#include <optional>
#include <string>
#include <utility>

namespace usbphone {

// The value a parser read, or why it could not read one.
template <typename T> class Parsed
{
public:
    Parsed(T value) : value_(std::move(value)) {}
    // clang-tidy 14 misses the move in the template.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    static Parsed failure(std::string why)
    {
        Parsed result;
        result.error_ = std::move(why);
        return result;
    }

    explicit operator bool() const { return value_.has_value(); }
    const T& operator*() const& { return *value_; }
    T& operator*() & { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    const std::string& error() const { return error_; }

private:
    Parsed() = default;
    std::optional<T> value_;
    std::string error_;
};

} // namespace usbphone
