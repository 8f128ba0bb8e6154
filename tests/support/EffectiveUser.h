#pragma once

#include <unistd.h>

// Root opens and writes anything: tests of "may not open" and "read-only" run the operation
// as nobody for a moment. Process-wide, so only around a short, synchronous step (or a wait).
class AsUnprivilegedUser
{
public:
    AsUnprivilegedUser() : wasRoot_(::geteuid() == 0)
    {
        if (wasRoot_ && ::seteuid(65534) != 0)
            wasRoot_ = false;
    }
    ~AsUnprivilegedUser()
    {
        if (wasRoot_ && ::seteuid(0) != 0)
            ::_exit(3);
    }
    AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
    AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;

private:
    bool wasRoot_;
};
