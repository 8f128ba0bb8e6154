#pragma once
#include <libusb.h>

#include <memory>
#include <span>

namespace usbphone {

struct LibusbContextDeleter
{
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct LibusbHandleDeleter
{
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
struct LibusbDeviceDeleter
{
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
struct LibusbConfigDeleter
{
    void operator()(libusb_config_descriptor* config) const
    {
        libusb_free_config_descriptor(config);
    }
};

// Shared: every open channel keeps the context alive after the bus that made it is gone.
using LibusbContextPtr = std::shared_ptr<libusb_context>;
using LibusbHandlePtr = std::unique_ptr<libusb_device_handle, LibusbHandleDeleter>;
using LibusbDevicePtr = std::unique_ptr<libusb_device, LibusbDeviceDeleter>;
using LibusbConfigPtr = std::unique_ptr<libusb_config_descriptor, LibusbConfigDeleter>;

// A new context, or null when libusb cannot start (no usbfs at all).
inline LibusbContextPtr makeLibusbContext()
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return nullptr;
    return LibusbContextPtr(context, LibusbContextDeleter{});
}

inline LibusbDevicePtr retainDevice(libusb_device* device)
{
    return LibusbDevicePtr(libusb_ref_device(device));
}

// One snapshot of the bus; the devices are unreferenced with the list.
class LibusbDeviceList
{
public:
    explicit LibusbDeviceList(libusb_context* context)
    {
        const ssize_t count = libusb_get_device_list(context, &list_);
        count_ = count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    ~LibusbDeviceList()
    {
        if (list_)
            libusb_free_device_list(list_, 1);
    }
    LibusbDeviceList(const LibusbDeviceList&) = delete;
    LibusbDeviceList& operator=(const LibusbDeviceList&) = delete;

    std::span<libusb_device* const> devices() const { return {list_, count_}; }

private:
    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

} // namespace usbphone
