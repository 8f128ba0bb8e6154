/*
 * Ties a descriptor's lifetime to one object: copying is deleted, moving hands the number over,
 * and destruction and move assignment both close through reset().
 */
#pragma once

#include <unistd.h>

#include <utility>

// An owned file descriptor, closed when it goes; -1 holds nothing.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        // Moving 5 onto an object holding 3 closes 3 and leaves the source at -1, so its
        // destructor closes nothing.
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }
    explicit operator bool() const { return isValid(); }

    void reset(int fd = -1)
    {
        // Zero is a valid descriptor; calling close on -1 would fail and overwrite errno.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
