#pragma once
// Cuts the bulk IN byte stream into messages: a transfer may hold several messages or part of
// one. A length field below the smallest message or above kMaxMessageSize cannot be resynced
// and fails the stream for good.
#include "devices/usbphone/protocol/ByteIo.h"

#include <optional>
#include <string>

namespace usbphone {

class MessageFramer
{
public:
    void append(std::span<const std::uint8_t> data);
    // The next whole message, or nullopt when more bytes are needed or the stream failed.
    std::optional<Bytes> next();
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    Bytes buffer_;
    std::size_t start_ = 0;
    std::string error_;
};

} // namespace usbphone
