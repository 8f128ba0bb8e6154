/*
 * Collects received bytes behind a read offset and cuts them into length-prefixed messages.
 * Callers append data, then call next() until it returns nullopt; failed() tells a broken stream
 * from one that needs more bytes.
 */
#include "devices/usbphone/protocol/MessageFramer.h"

#include "devices/usbphone/protocol/ScreenMessage.h"

namespace usbphone {

void MessageFramer::append(std::span<const std::uint8_t> data)
{
    if (failed())
        return;
    // Drop what was consumed before growing, so the buffer stays about one message long.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::optional<Bytes> MessageFramer::next()
{
    if (failed() || buffered() < 4)
        return std::nullopt;
    ByteReader in(std::span<const std::uint8_t>(buffer_).subspan(start_));
    const std::uint32_t length = in.u32();
    if (length < 8 || length > kMaxMessageSize) {
        error_ = "message length " + std::to_string(length) + " out of range";
        return std::nullopt;
    }
    if (buffered() < length)
        return std::nullopt;
    Bytes message(buffer_.begin() + std::ptrdiff_t(start_),
                  buffer_.begin() + std::ptrdiff_t(start_ + length));
    // The length counts its own four bytes, so this lands on the next message's length field. The
    // returned message still starts with that field.
    start_ += length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return message;
}

} // namespace usbphone
