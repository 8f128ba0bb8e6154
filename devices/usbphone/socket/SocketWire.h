#pragma once

#include "platform/FileDescriptor.h"
// The framing shared by SocketPhoneBus and PhoneSocketServer: over a Unix stream socket, each
// request and each answer is `u32 length | u8 operation | body` (little-endian, length counts
// the operation and body). One connection carries either one bus request or, after a successful
// Open, the reads and writes of one screen channel, each answered before the next is sent.
#include "devices/usbphone/protocol/ByteIo.h"
#include "devices/usbphone/protocol/UsbPhoneBus.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace usbphone::socketwire {

enum class Operation : std::uint8_t
{
    Info = 1, // → Info: present u8, screen-capture u8, accessible u8, product id u16, udid, name
    SetMode = 2, // enabled u8 → Result
    Open = 3,    // → Result; the connection then serves the channel
    Restore = 4, // → Result
    Read = 5,    // timeout ms u32, max u32 → Result + data
    Write = 6,   // data → Result
    Result = 7,  // error u8 [+ data]
};

inline constexpr std::size_t kMaxFrame = std::size_t{32} * 1024 * 1024;

using UniqueFd = ::FileDescriptor;

struct Frame
{
    Operation operation = Operation::Result;
    Bytes body;
};

// What a frame's 5-byte header says: its operation and the size of the body that follows. None
// when the header is malformed (no operation, an unknown one, or a frame over kMaxFrame).
struct FrameHeader
{
    Operation operation = Operation::Result;
    std::size_t bodySize = 0;
};
inline constexpr std::size_t kFrameHeaderSize = 5;
std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> header);

// The bodies, written and read. A body that does not parse is None: the peer is broken.
// Info answer: whether the phone is present, and what it is.
Bytes infoBody(bool present, const UsbPhoneInfo& info);
struct InfoAnswer
{
    bool present = false;
    UsbPhoneInfo info;
};
std::optional<InfoAnswer> parseInfoBody(std::span<const std::uint8_t> body);

// Read request: how long the server may wait for the phone, and how many bytes at most.
Bytes readRequestBody(std::chrono::milliseconds timeout, std::size_t maximum);
struct ReadRequest
{
    std::chrono::milliseconds timeout{0};
    std::size_t maximum = 0; // at most kMaxFrame - 16, so that the answer fits in a frame
};
std::optional<ReadRequest> parseReadRequestBody(std::span<const std::uint8_t> body);

// SetMode request: a missing byte means off.
bool parseSetModeBody(std::span<const std::uint8_t> body);

// Result answer: the error, and the data read (Read answers only).
struct ResultAnswer
{
    UsbError error = UsbError::None;
    std::span<const std::uint8_t> data;
};
std::optional<ResultAnswer> parseResultBody(std::span<const std::uint8_t> body);

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// How long a served phone may take to take a connection or to answer a request that is not a
// read of its screen: past it, its process is stopped or wedged.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

// Whole frames or nothing; false when the peer has gone, the frame is malformed or `deadline`
// has passed first (the connection is then out of step and good for nothing but closing).
bool sendFrame(int fd, Operation operation, std::span<const std::uint8_t> body,
               Deadline deadline = kNoDeadline);
std::optional<Frame> receiveFrame(int fd, Deadline deadline = kNoDeadline);

UniqueFd connectTo(const std::string& path, std::chrono::milliseconds timeout = kAnswerTimeout);
// Listens at `path` (replacing a stale socket there), mode 0600.
UniqueFd listenAt(const std::string& path);

void writeString(ByteWriter& out, const std::string& text);
std::string readString(ByteReader& in);

} // namespace usbphone::socketwire
