#pragma once
#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An iPhone as the kernel's usbfs shows it, emulated with umockdev: its sysfs entry (with the
// descriptors of every configuration) and its node under /dev/bus/usb, whose ioctls are
// answered here. It answers string descriptors, the vendor request that switches the screen
// capture on and off (by dropping off the bus and coming back with or without the extra
// configuration, at the next address), configuration changes, claims, alternate settings,
// halts and bulk transfers, and records each as a line of text in events().
class MockIphone
{
public:
    struct Options
    {
        std::string serial = "00008101001A2B3C4D5E6F70";
        std::uint16_t productId = 0x12A8;
        bool isScreenCaptureOn = false;
        int configuration = 4; // the one usbmuxd sets
        // False: no uevent reaches us (no udev daemon, as in containers), and a mode switch
        // moves the phone to its next address silently, its sysfs entry updated in place.
        bool announcesReenumeration = true;
    };

    MockIphone(UMockdevTestbed* testbed, Options options);
    ~MockIphone();
    MockIphone(const MockIphone&) = delete;
    MockIphone& operator=(const MockIphone&) = delete;

    void plug();
    void unplug();

    // What another holder of the device looks like to us: EBUSY on these ioctls.
    void setClaimRefused(bool refused);
    void setConfigurationRefused(bool refused);
    // Keeps the next mode switch from bringing the phone back.
    void setStaysAwayAfterSwitch(bool staysAway);
    // Permission bits of the device node.
    void setNodeMode(unsigned mode);

    void queueBulkIn(std::vector<std::uint8_t> data);
    std::vector<std::uint8_t> bulkOut() const;
    std::vector<std::string> events() const;
    void clearEvents();
    int configuration() const;
    bool isScreenCaptureOn() const;
    std::string devicePath() const;

    static constexpr std::uint8_t kCaptureInterface = 1;
    static constexpr std::uint8_t kCaptureBulkIn = 0x86;
    static constexpr std::uint8_t kCaptureBulkOut = 0x05;

private:
    struct Urb
    {
        UMockdevIoctlClient* owner = nullptr; // the open node that submitted it
        UMockdevIoctlData* data = nullptr;    // a reference, until reaped
        std::vector<std::uint8_t> reply;      // IN data (after the setup packet for control)
        bool isComplete = false;
        bool switchesMode = false;
        bool switchesOn = false;
        int status = 0;
    };

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    bool handle(UMockdevIoctlClient* client);
    bool isGone(UMockdevIoctlClient* client) const; // with the lock held
    void submit(UMockdevIoctlClient* client);
    void reap(UMockdevIoctlClient* client);
    void completeBulkIn();
    std::string sysfsText() const;
    void reenumerate(bool screenCaptureOn);
    void dropOff(); // off the bus, its transfers failed; its sysfs entry is left to the caller
    void moveSilently();

    UMockdevTestbed* testbed_;
    UMockdevIoctlBase* handler_;
    Options options_;
    std::string path_;
    mutable std::mutex mutex_;
    int deviceNumber_ = 2;
    bool isPlugged_ = false;
    bool isClaimRefused_ = false;
    bool isConfigurationRefused_ = false;
    bool staysAway_ = false;
    std::deque<Urb> urbs_;
    std::deque<std::vector<std::uint8_t>> bulkIn_;
    std::vector<std::uint8_t> bulkOut_;
    std::vector<std::string> events_;
    std::thread reenumeration_;
};
