/*
 * Moving takes the number out of the source and leaves -1 there, so the source's destructor closes
 * nothing.
 */
#pragma once

#include <unistd.h>

// Owns one file descriptor and closes it when dropped.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }

    // Gives up ownership without closing: the caller must close the result.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Must not be given the number already held, which would be closed and then kept.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
