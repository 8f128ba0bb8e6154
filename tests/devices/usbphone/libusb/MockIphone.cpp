/*
 * Emulates a phone on the USB bus by giving umockdev a sysfs entry and answering the usbfs ioctls
 * made on its device node. Ioctls enter through onIoctl() and handle(); transfers stay in urbs_
 * from submit() until reap() hands them back, and bulk IN transfers wait there for data from
 * queueBulkIn(). A mode switch takes effect when its transfer is reaped: reenumerate() starts a
 * thread that drops the phone, raises deviceNumber_ and brings it back through plug() or
 * moveSilently(). mutex_ guards the state these threads share and is not recursive, so a method
 * that locks must be called without it.
 */
#include "tests/devices/usbphone/libusb/MockIphone.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

struct Endpoint
{
    // Bit 7 gives the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
    std::uint8_t address;
    std::uint8_t attributes;
};
// The constants below are brace-initialised by position, so reordering these members would
// silently change their meaning.
struct Interface
{
    std::uint8_t number;
    std::uint8_t interfaceClass, subclass, protocol;
    std::vector<Endpoint> endpoints;
};

constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;
const Interface kPtp{0, 0x06, 0x01, 0x01, {{0x81, kBulk}, {0x02, kBulk}, {0x83, kInterrupt}}};
const Interface kUsbmux{1, 0xFF, 0xFE, 0x02, {{0x84, kBulk}, {0x04, kBulk}}};
const Interface kEthernet{2, 0xFF, 0xFD, 0x01, {{0x85, kBulk}, {0x03, kBulk}}};
// The same class codes and endpoints as kUsbmux, but numbered 0: configuration 5 has no kPtp, and
// number 1 belongs to the capture interface there.
const Interface kCaptureUsbmux{0, 0xFF, 0xFE, 0x02, {{0x84, kBulk}, {0x04, kBulk}}};
const Interface kCapture{
    MockIphone::kCaptureInterface,
    0xFF,
    0x2A,
    0xFF,
    {{MockIphone::kCaptureBulkIn, kBulk}, {MockIphone::kCaptureBulkOut, kBulk}}};

// Builds one configuration with its interfaces and their endpoints. The length bytes start as zero
// and are filled in once everything has been appended.
std::vector<std::uint8_t> configDescriptor(std::uint8_t value,
                                           const std::vector<Interface>& interfaces)
{
    std::vector<std::uint8_t> bytes{
        9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), value, 0, 0xC0, 250};
    for (const Interface& interface : interfaces) {
        bytes.insert(bytes.end(),
                     {9, 4, interface.number, 0,
                      static_cast<std::uint8_t>(interface.endpoints.size()),
                      interface.interfaceClass, interface.subclass, interface.protocol, 0});
        for (const Endpoint& endpoint : interface.endpoints)
            bytes.insert(bytes.end(), {7, 5, endpoint.address, endpoint.attributes, 0x00, 0x02, 0});
    }
    // The total length covers the header, interfaces and endpoints, low byte first. Configuration
    // 4 has three interfaces and seven endpoints: 9 + 3 * 9 + 7 * 7 = 85, so bytes[2] is 0x55 and
    // bytes[3] is 0.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

// Device descriptor, then every configuration, as the kernel's "descriptors" attribute has them.
std::vector<std::uint8_t> descriptors(std::uint16_t productId, bool screenCaptureOn)
{
    std::vector<std::vector<std::uint8_t>> configs{
        configDescriptor(1, {kPtp}),
        configDescriptor(2, {kPtp}),
        configDescriptor(3, {kPtp, kUsbmux}),
        configDescriptor(4, {kPtp, kUsbmux, kEthernet}),
    };
    // The capture configuration exists only while the mode is on, which raises the configuration
    // count in the device descriptor from 4 to 5.
    if (screenCaptureOn)
        configs.push_back(configDescriptor(5, {kCaptureUsbmux, kCapture}));
    // The product id goes in low byte first: 0x12A8 becomes 0xA8, 0x12. The 1, 2 and 3 before the
    // configuration count are the string indexes that submit() answers with manufacturer, product
    // and serial.
    std::vector<std::uint8_t> bytes{18,
                                    1,
                                    0x00,
                                    0x02,
                                    0,
                                    0,
                                    0,
                                    64,
                                    0xAC,
                                    0x05,
                                    static_cast<std::uint8_t>(productId & 0xFF),
                                    static_cast<std::uint8_t>(productId >> 8),
                                    0x01,
                                    0x10,
                                    1,
                                    2,
                                    3,
                                    static_cast<std::uint8_t>(configs.size())};
    for (const auto& config : configs)
        bytes.insert(bytes.end(), config.begin(), config.end());
    return bytes;
}

// Widens each character to UTF-16LE by adding a zero byte, so the text must be plain ASCII. The
// length has to fit one byte, which allows 126 characters; "iPhone" gives 2 + 2 * 6 = 14.
std::vector<std::uint8_t> stringDescriptor(const std::string& text)
{
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text)
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    return bytes;
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Relative to /dev and padded to three digits: number 2 gives "bus/usb/001/002". Callers rely on
// the last three characters being the number.
std::string nodeName(int deviceNumber)
{
    char name[32];
    std::snprintf(name, sizeof name, "bus/usb/001/%03d", deviceNumber);
    return name;
}

// The first value must match the initial deviceNumber_. Each mode switch takes the next number, so
// a mock has room for seven switches before it leaves the range whose nodes have a handler.
constexpr int kFirstDeviceNumber = 2;
constexpr int kLastDeviceNumber = 9;

// Reads the structure or integer that the ioctl argument points to. T must be trivially copyable
// and have the layout the caller used; the result is a copy, so writing to it does not reach the
// caller.
template <typename T> T argument(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    g_autoptr(UMockdevIoctlData) data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    T value;
    std::memcpy(&value, data->data, sizeof(T));
    return value;
}

} // namespace

// The testbed is borrowed and has to outlive this object. The signal carries a bare this pointer,
// which is one reason the class cannot be copied.
MockIphone::MockIphone(UMockdevTestbed* testbed, Options options)
    : testbed_(testbed), handler_(umockdev_ioctl_base_new()), options_(std::move(options)),
      path_("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2")
{
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&MockIphone::onIoctl), this);
    // The phone comes back at the next address after each mode switch: every node it may take
    // answers here, attached before the node exists.
    for (int number = kFirstDeviceNumber; number <= kLastDeviceNumber; ++number)
        umockdev_testbed_attach_ioctl(testbed_, ("/dev/" + nodeName(number)).c_str(), handler_,
                                      nullptr);
}

// The thread is joined first because it uses the members and may still plug the phone in again;
// unplug() then removes whatever it left. Transfers that were never reaped still hold the
// reference taken in submit(), which is dropped here.
MockIphone::~MockIphone()
{
    if (reenumeration_.joinable())
        reenumeration_.join();
    unplug();
    for (int number = kFirstDeviceNumber; number <= kLastDeviceNumber; ++number)
        umockdev_testbed_detach_ioctl(testbed_, ("/dev/" + nodeName(number)).c_str(), nullptr);
    for (Urb& urb : urbs_)
        g_object_unref(urb.data);
    g_object_unref(handler_);
}

// Describes the device in umockdev's text format. Reads options_ and deviceNumber_ without
// locking, so the caller holds mutex_.
std::string MockIphone::sysfsText() const
{
    const std::string node = nodeName(deviceNumber_);
    char productId[8];
    std::snprintf(productId, sizeof productId, "%04x", options_.productId);
    const std::string number = std::to_string(deviceNumber_);
    // The P: line wants the path without "/sys", hence substr(4). DEVNUM is the padded "002" while
    // the devnum attribute is the plain "2". The doubled backslash leaves a literal \n in the
    // attribute's value, and the real newline ends the line.
    return "P: " + path_.substr(4) + "\nN: " + node +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" +
           node.substr(node.size() - 3) + "\nE: DEVNAME=/dev/" + node +
           "\nA: busnum=1\\n\nA: devnum=" + number +
           "\\n\nA: speed=480\\n\nA: idVendor=05ac\\n\nA: idProduct=" + productId +
           "\\n\nA: bConfigurationValue=" + std::to_string(options_.configuration) +
           "\\n\nA: serial=" + options_.serial +
           "\\n\nA: product=iPhone\\n\nA: manufacturer=Apple Inc.\\n\n" +
           "H: descriptors=" + hex(descriptors(options_.productId, options_.isScreenCaptureOn)) +
           "\n";
}

void MockIphone::plug()
{
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (isPlugged_)
            return;
        // Set before the node appears, so that the first ioctl on it is not answered with ENODEV.
        // The testbed is called after the lock is released.
        isPlugged_ = true;
        text = sysfsText();
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
        std::fprintf(stderr, "MockIphone: %s\n", error->message);
        g_error_free(error);
    }
}

// Fails the transfers that are still waiting; those already complete keep their status and reply.
// They all stay in urbs_ so that their owners can reap them after the phone has gone.
void MockIphone::dropOff()
{
    std::lock_guard lock(mutex_);
    isPlugged_ = false;
    for (Urb& urb : urbs_) {
        if (!urb.isComplete) {
            urb.isComplete = true;
            urb.status = -ESHUTDOWN;
        }
    }
}

// Back at the current device number, told to no one: only a fresh look at sysfs finds it.
void MockIphone::moveSilently()
{
    std::string node;
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(mutex_);
        node = nodeName(deviceNumber_);
        bytes = descriptors(options_.productId, options_.isScreenCaptureOn);
    }
    g_autofree char* root = umockdev_testbed_get_root_dir(testbed_);
    // The number is taken from the padded node name: "bus/usb/001/003" gives "003" and then 3.
    umockdev_testbed_set_attribute_int(testbed_, path_.c_str(), "devnum",
                                       std::stoi(node.substr(node.size() - 3)));
    umockdev_testbed_set_attribute_binary(testbed_, path_.c_str(), "descriptors", bytes.data(),
                                          static_cast<gint>(bytes.size()));
    umockdev_testbed_set_property(testbed_, path_.c_str(), "DEVNUM",
                                  node.substr(node.size() - 3).c_str());
    umockdev_testbed_set_property(testbed_, path_.c_str(), "DEVNAME", ("/dev/" + node).c_str());
    // An empty file is enough for the node: its ioctls go to the handler attached in the
    // constructor.
    if (std::FILE* file = std::fopen((std::string(root) + "/dev/" + node).c_str(), "w"))
        std::fclose(file);
    std::lock_guard lock(mutex_);
    // Set last, so ioctls on the new node get ENODEV until the sysfs entry and the node are in
    // place.
    isPlugged_ = true;
}

// Does nothing when the phone is already off, so the destructor may call it after a test has. The
// lock is released before dropOff(), which takes it again.
void MockIphone::unplug()
{
    {
        std::lock_guard lock(mutex_);
        if (!isPlugged_)
            return;
    }
    dropOff();
    // Removing the entry alone tells no one: the kernel announces it first.
    umockdev_testbed_uevent(testbed_, path_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, path_.c_str());
}

// Returns at once and leaves the switch to a thread. Must be called without mutex_: joining an
// earlier switch while holding the lock that its thread needs would deadlock.
void MockIphone::reenumerate(bool screenCaptureOn)
{
    if (reenumeration_.joinable())
        reenumeration_.join();
    // Like the phone: it answers the request, then drops off the bus a moment later.
    reenumeration_ = std::thread([this, screenCaptureOn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool announces = true;
        std::string oldNode;
        {
            std::lock_guard lock(mutex_);
            announces = options_.announcesReenumeration;
            oldNode = nodeName(deviceNumber_);
        }
        if (announces) {
            unplug();
        } else {
            dropOff();
            g_autofree char* root = umockdev_testbed_get_root_dir(testbed_);
            // unplug() takes the node away along with the device; on the silent path the sysfs
            // entry stays, so just the old node is deleted.
            std::remove((std::string(root) + "/dev/" + oldNode).c_str());
        }
        bool staysAway = false;
        {
            std::lock_guard lock(mutex_);
            // Changed while the phone is off the bus, so the new descriptors and the new number
            // appear together when it returns.
            options_.isScreenCaptureOn = screenCaptureOn;
            ++deviceNumber_;
            staysAway = staysAway_;
        }
        // The mode and number have already changed here; the phone just remains unplugged.
        if (staysAway)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (announces)
            plug();
        else
            moveSilently();
    });
}

void MockIphone::setClaimRefused(bool refused)
{
    std::lock_guard lock(mutex_);
    isClaimRefused_ = refused;
}

void MockIphone::setConfigurationRefused(bool refused)
{
    std::lock_guard lock(mutex_);
    isConfigurationRefused_ = refused;
}

void MockIphone::setStaysAwayAfterSwitch(bool staysAway)
{
    std::lock_guard lock(mutex_);
    staysAway_ = staysAway;
}

// Affects the node at the current number. After a mode switch the phone has a different node,
// which does not inherit these bits.
void MockIphone::setNodeMode(unsigned mode)
{
    std::string node;
    {
        std::lock_guard lock(mutex_);
        node = nodeName(deviceNumber_);
    }
    g_autofree char* root = umockdev_testbed_get_root_dir(testbed_);
    ::chmod((std::string(root) + "/dev/" + node).c_str(), mode);
}

// Completes a waiting IN transfer straight away, or keeps the data until one is submitted.
void MockIphone::queueBulkIn(std::vector<std::uint8_t> data)
{
    std::lock_guard lock(mutex_);
    bulkIn_.push_back(std::move(data));
    completeBulkIn();
}

std::vector<std::uint8_t> MockIphone::bulkOut() const
{
    std::lock_guard lock(mutex_);
    return bulkOut_;
}

std::vector<std::string> MockIphone::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

void MockIphone::clearEvents()
{
    std::lock_guard lock(mutex_);
    events_.clear();
}

int MockIphone::configuration() const
{
    std::lock_guard lock(mutex_);
    return options_.configuration;
}

bool MockIphone::isScreenCaptureOn() const
{
    std::lock_guard lock(mutex_);
    return options_.isScreenCaptureOn;
}

std::string MockIphone::devicePath() const
{
    return path_;
}

// A node opened before a switch stays dead after it: with deviceNumber_ at 3, a client on
// /dev/bus/usb/001/002 is gone even though the phone is plugged in.
bool MockIphone::isGone(UMockdevIoctlClient* client) const
{
    return !isPlugged_ ||
           umockdev_ioctl_client_get_devnode(client) != "/dev/" + nodeName(deviceNumber_);
}

gboolean MockIphone::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<MockIphone*>(self)->handle(client);
}

// Answers one ioctl. True means it was completed here, with a result or an errno; false leaves it
// to umockdev. Refused requests return before they are recorded, so events() holds no trace of
// them.
bool MockIphone::handle(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    std::unique_lock lock(mutex_);
    auto fail = [client](int error) {
        umockdev_ioctl_client_complete(client, -1, error);
        return true;
    };
    auto succeed = [client] {
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    };
    // Unplugged, or an earlier address of the phone: the node is dead, as the kernel leaves
    // it; only what was already submitted can still be reaped.
    if (isGone(client) && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
        request != USBDEVFS_DISCARDURB)
        return fail(ENODEV);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        g_autoptr(UMockdevIoctlData) data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        // REAP_AFTER_DISCONNECT matches the check above, which lets reaps through once the phone
        // is gone.
        const std::uint32_t capabilities =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        std::memcpy(data->data, &capabilities, sizeof capabilities);
        return succeed();
    }
    case USBDEVFS_SETCONFIGURATION: {
        const unsigned value = argument<unsigned>(client);
        if (isConfigurationRefused_)
            return fail(EBUSY);
        events_.push_back("set configuration " + std::to_string(value));
        options_.configuration = static_cast<int>(value);
        const std::string path = path_;
        // The testbed is called without the lock, as in plug(); the new value is already stored.
        lock.unlock();
        // The kernel shows the new value in sysfs, where libusb reads the active one.
        umockdev_testbed_set_attribute_int(testbed_, path.c_str(), "bConfigurationValue",
                                           static_cast<int>(value));
        return succeed();
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        const unsigned interface = argument<unsigned>(client); // first member of both
        if (isClaimRefused_)
            return fail(EBUSY);
        events_.push_back("claim " + std::to_string(interface));
        return succeed();
    }
    case USBDEVFS_RELEASEINTERFACE:
        events_.push_back("release " + std::to_string(argument<unsigned>(client)));
        return succeed();
    case USBDEVFS_SETINTERFACE: {
        const auto setting = argument<usbdevfs_setinterface>(client);
        events_.push_back("alt setting " + std::to_string(setting.interface) + " " +
                          std::to_string(setting.altsetting));
        return succeed();
    }
    case USBDEVFS_CLEAR_HALT: {
        char text[32];
        std::snprintf(text, sizeof text, "clear halt 0x%02x", argument<unsigned>(client));
        events_.push_back(text);
        return succeed();
    }
    case USBDEVFS_GETDRIVER:
        return fail(ENODATA); // no kernel driver on any interface
    case USBDEVFS_IOCTL: {
        const auto command = argument<usbdevfs_ioctl>(client);
        // Just the attempt to detach is recorded. The answer is ENODATA either way, since no
        // interface has a kernel driver.
        if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
            events_.push_back("detach " + std::to_string(command.ifno));
        return fail(ENODATA);
    }
    case USBDEVFS_SUBMITURB:
        // submit() expects the lock to be held, while reap() below takes it itself.
        submit(client);
        return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        lock.unlock();
        reap(client);
        return true;
    }
    case USBDEVFS_DISCARDURB: {
        // The argument is the transfer's own address, as submitted.
        void* submitted = nullptr;
        std::memcpy(&submitted, umockdev_ioctl_client_get_arg(client)->data, sizeof submitted);
        const auto address = reinterpret_cast<gulong>(submitted);
        for (Urb& urb : urbs_) {
            // A transfer is matched by both its owner and its address. One that has already
            // completed cannot be cancelled and gives EINVAL; a cancelled one stays queued with
            // -ENOENT until it is reaped.
            if (urb.owner == client && urb.data->client_addr == address && !urb.isComplete) {
                urb.isComplete = true;
                urb.status = -ENOENT;
                return succeed();
            }
        }
        return fail(EINVAL);
    }
    default:
        return false;
    }
}

// Called with mutex_ held. Control and bulk OUT transfers are complete at once, bulk IN waits for
// data, and other types are refused with EINVAL. A failed request still submits successfully: the
// error is in the transfer's status when it is reaped.
void MockIphone::submit(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // This reference moves into urbs_ and is released when the transfer is reaped, or by the
    // destructor. The refused path below has to drop it itself.
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
    // Same address space: the transfer's buffer is read and written in place.
    auto* buffer = static_cast<std::uint8_t*>(urb->buffer);
    Urb pending;
    pending.owner = client;
    pending.data = data;

    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        const std::uint8_t requestType = buffer[0];
        const std::uint8_t request = buffer[1];
        // The setup packet is little-endian: bytes 0x02, 0x03 give 0x0302, a string descriptor
        // request (high byte 3) for index 2, answered with "iPhone".
        const std::uint16_t value = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
        const std::uint16_t index = static_cast<std::uint16_t>(buffer[4] | buffer[5] << 8);
        pending.isComplete = true;
        if (requestType == 0x80 && request == 6 && (value >> 8) == 3) {
            switch (value & 0xFF) {
            case 0:
                pending.reply = {4, 3, 0x09, 0x04};
                break;
            case 1:
                pending.reply = stringDescriptor("Apple Inc.");
                break;
            case 2:
                pending.reply = stringDescriptor("iPhone");
                break;
            case 3:
                pending.reply = stringDescriptor(options_.serial);
                break;
            default:
                pending.status = -EPIPE;
            }
        } else if (requestType == 0x40 && request == 0x52) {
            char text[48];
            std::snprintf(text, sizeof text, "vendor 0x52 value %u index %u", value, index);
            events_.push_back(text);
            // Merely noted here; reap() starts the switch, so the request itself completes first.
            // Index 2 turns the capture on, any other index turns it off.
            pending.switchesMode = true;
            pending.switchesOn = index == 2;
        } else {
            // -EPIPE is how usbfs reports a stalled endpoint, the usual answer to an unsupported
            // control request.
            pending.status = -EPIPE;
        }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
        events_.push_back("bulk out " + std::to_string(urb->buffer_length));
        bulkOut_.insert(bulkOut_.end(), buffer, buffer + urb->buffer_length);
        pending.isComplete = true;
    } else if (urb->type != USBDEVFS_URB_TYPE_BULK) {
        g_object_unref(data);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    urbs_.push_back(std::move(pending));
    // Data queued before this transfer arrived may complete it now.
    completeBulkIn();
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Pairs queued data with waiting bulk IN transfers, oldest with oldest, whichever endpoint or
// client they belong to. Called with mutex_ held.
void MockIphone::completeBulkIn()
{
    for (Urb& urb : urbs_) {
        if (bulkIn_.empty())
            return;
        auto* header = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
        if (urb.isComplete || header->type != USBDEVFS_URB_TYPE_BULK || !(header->endpoint & 0x80))
            continue;
        std::vector<std::uint8_t> data = std::move(bulkIn_.front());
        bulkIn_.pop_front();
        // A transfer takes one queued block at most: 100 bytes for a 64-byte buffer are cut to 64,
        // and the rest is not queued again.
        if (data.size() > static_cast<std::size_t>(header->buffer_length))
            data.resize(static_cast<std::size_t>(header->buffer_length));
        urb.reply = std::move(data);
        urb.isComplete = true;
    }
}

// Hands back the client's oldest completed transfer. Never blocks, even for USBDEVFS_REAPURB: with
// nothing complete it answers EAGAIN, or ENODEV once the node is dead.
void MockIphone::reap(UMockdevIoctlClient* client)
{
    std::unique_lock lock(mutex_);
    // Each open node reaps only its own transfers, as with the kernel.
    auto done = std::find_if(urbs_.begin(), urbs_.end(), [client](const Urb& urb) {
        return urb.isComplete && urb.owner == client;
    });
    if (done == urbs_.end()) {
        umockdev_ioctl_client_complete(client, -1, isGone(client) ? ENODEV : EAGAIN);
        return;
    }
    Urb urb = std::move(*done);
    urbs_.erase(done);
    auto* header = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    auto* buffer = static_cast<std::uint8_t*>(header->buffer);
    // A control buffer begins with the 8-byte setup packet, which buffer_length includes, so it
    // must be at least 8. With 263 bytes there is room for 255; a 24-character serial needs 2 + 48
    // = 50 of them.
    const std::size_t offset = header->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
    const std::size_t room = static_cast<std::size_t>(header->buffer_length) - offset;
    const std::size_t length = std::min(room, urb.reply.size());
    if (length > 0)
        std::memcpy(buffer + offset, urb.reply.data(), length);
    header->status = urb.status;
    // An OUT transfer has no reply to measure, so its whole buffer counts as sent. Failed
    // transfers report 0 bytes.
    if (header->type == USBDEVFS_URB_TYPE_BULK && !(header->endpoint & 0x80) && urb.status == 0)
        header->actual_length = header->buffer_length;
    else
        header->actual_length = urb.status == 0 ? static_cast<int>(length) : 0;

    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    g_autoptr(UMockdevIoctlData) pointer =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // Tells the caller which of its transfers this is, by pointing at the one it submitted.
    umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
    // Released before reenumerate(), which may join a thread that needs this lock.
    lock.unlock();
    // Started before the caller sees the answer, so the test never outruns it.
    if (urb.switchesMode)
        reenumerate(urb.switchesOn);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(urb.data);
}
