#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace usbphone {

using Bytes = std::vector<std::uint8_t>;

// Reads little-endian values from a span, never past its end. A read that does not fit marks the
// reader failed and returns zero; callers check ok() once after a group of reads.
class ByteReader
{
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return !failed_; }
    std::size_t remaining() const { return failed_ ? 0 : data_.size() - position_; }
    std::size_t position() const { return position_; }

    std::uint8_t u8() { return std::uint8_t(readLe(1)); }
    std::uint16_t u16() { return std::uint16_t(readLe(2)); }
    std::uint32_t u32() { return std::uint32_t(readLe(4)); }
    std::uint64_t u64() { return readLe(8); }
    std::int32_t i32() { return std::int32_t(u32()); }
    std::int64_t i64() { return std::int64_t(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }
    float f32() { return std::bit_cast<float>(u32()); }

    std::span<const std::uint8_t> take(std::size_t count)
    {
        if (failed_ || count > data_.size() - position_) {
            failed_ = true;
            return {};
        }
        auto part = data_.subspan(position_, count);
        position_ += count;
        return part;
    }
    std::span<const std::uint8_t> rest() { return take(remaining()); }
    void fail() { failed_ = true; }

private:
    std::uint64_t readLe(std::size_t size)
    {
        auto part = take(size);
        std::uint64_t value = 0;
        for (std::size_t i = part.size(); i-- > 0;)
            value = (value << 8) | part[i];
        return value;
    }

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

// Appends little-endian values; atoms (u32 length | u32 magic | body) are opened and closed so
// their length is patched in once the body is written.
class ByteWriter
{
public:
    Bytes& bytes() { return bytes_; }
    Bytes take() { return std::move(bytes_); }

    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void u16(std::uint16_t value) { writeLe(value, 2); }
    void u32(std::uint32_t value) { writeLe(value, 4); }
    void u64(std::uint64_t value) { writeLe(value, 8); }
    void i32(std::int32_t value) { u32(std::uint32_t(value)); }
    void i64(std::int64_t value) { u64(std::uint64_t(value)); }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
    void append(std::span<const std::uint8_t> data)
    {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }

    std::size_t openAtom(std::uint32_t magic)
    {
        const std::size_t start = bytes_.size();
        u32(0);
        u32(magic);
        return start;
    }
    void closeAtom(std::size_t start)
    {
        const auto length = std::uint32_t(bytes_.size() - start);
        for (int i = 0; i < 4; ++i)
            bytes_[start + i] = std::uint8_t(length >> (8 * i));
    }

private:
    void writeLe(std::uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i)
            bytes_.push_back(std::uint8_t(value >> (8 * i)));
    }
    Bytes bytes_;
};

// One `u32 length | u32 magic | body` atom read from `reader`; false (and the reader failed)
// when the length is below 8 or runs past the end.
struct Atom
{
    std::uint32_t magic = 0;
    std::span<const std::uint8_t> body;
};
inline bool readAtom(ByteReader& reader, Atom& atom)
{
    const std::uint32_t length = reader.u32();
    atom.magic = reader.u32();
    if (!reader.ok() || length < 8) {
        reader.fail();
        return false;
    }
    atom.body = reader.take(length - 8);
    return reader.ok();
}

} // namespace usbphone
