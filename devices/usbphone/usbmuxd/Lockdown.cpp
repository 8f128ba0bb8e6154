/*
 * Asks a phone for its name, model and system version, and carries out the lockdown handshake,
 * both through libimobiledevice. The two public calls start with openDevice, which makes sure
 * usbmuxd answers before the library is used, then start a lockdown client on the device. Raw
 * handles move into unique_ptr wrappers right after the call that yields them, so the early
 * returns release what was obtained. Failures are reported as a LockdownOutcome, and nothing is
 * kept between calls.
 */
#include "devices/usbphone/usbmuxd/Lockdown.h"

#include "devices/usbphone/usbmuxd/UsbmuxdSocket.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace usbphone {

namespace {
constexpr const char* kLabel = "zaderoviva";

// unique_ptr skips its deleter when it holds null, so these deleters only run on handles that were
// really obtained.
struct DeviceFree
{
    void operator()(idevice_t device) const { idevice_free(device); }
};
struct ClientFree
{
    void operator()(lockdownd_client_t client) const { lockdownd_client_free(client); }
};
struct PlistFree
{
    void operator()(plist_t node) const { plist_free(node); }
};
struct CharFree
{
    void operator()(char* text) const { std::free(text); }
};
using DevicePtr = std::unique_ptr<std::remove_pointer_t<idevice_t>, DeviceFree>;
using ClientPtr = std::unique_ptr<std::remove_pointer_t<lockdownd_client_t>, ClientFree>;
using PlistPtr = std::unique_ptr<void, PlistFree>;
using CharPtr = std::unique_ptr<char, CharFree>;

// Writes outcome only when it returns null; on success the caller's value stands.
DevicePtr openDevice(const std::string& udid, LockdownOutcome& outcome)
{
    if (!isUsbmuxdPresent()) {
        outcome = LockdownOutcome::NoUsbmuxd;
        return nullptr;
    }
    idevice_t raw = nullptr;
    // USB only: a phone seen over the network is not the one on our cable.
    const idevice_error_t result =
        idevice_new_with_options(&raw, udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    // Taken over before the result is tested, so a handle set beside an error would be freed too.
    DevicePtr device(raw);
    if (result != IDEVICE_E_SUCCESS) {
        outcome =
            result == IDEVICE_E_NO_DEVICE ? LockdownOutcome::NotListed : LockdownOutcome::Failed;
        return nullptr;
    }
    return device;
}

// Gives an empty string for a failed query, a missing node or a node that is not a string, so
// callers test only for emptiness.
std::string stringValue(lockdownd_client_t client, const char* key)
{
    plist_t raw = nullptr;
    if (lockdownd_get_value(client, nullptr, key, &raw) != LOCKDOWN_E_SUCCESS)
        return {};
    PlistPtr value(raw);
    if (!value || plist_get_node_type(value.get()) != PLIST_STRING)
        return {};
    char* text = nullptr;
    plist_get_string_val(value.get(), &text);
    // The text is a copy that the caller must free: the temporary CharPtr does so at the end of
    // this statement, after std::string has copied the characters.
    return text ? std::string(CharPtr(text).get()) : std::string();
}

// Separates errors about trust from the others: a pairing dialog still unanswered gives NotPaired
// in lockdownHandshake, whereas an error outside this list gives Failed.
bool isPairingRefusal(lockdownd_error_t error)
{
    switch (error) {
    case LOCKDOWN_E_PASSWORD_PROTECTED:
    case LOCKDOWN_E_USER_DENIED_PAIRING:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PAIRING_FAILED:
    case LOCKDOWN_E_SSL_ERROR:
        return true;
    default:
        return false;
    }
}
} // namespace

const char* lockdownOutcomeName(LockdownOutcome outcome)
{
    switch (outcome) {
    case LockdownOutcome::Done:
        return "done";
    case LockdownOutcome::NoUsbmuxd:
        return "no usbmuxd";
    case LockdownOutcome::NotListed:
        return "not listed by usbmuxd";
    case LockdownOutcome::NotPaired:
        return "not paired";
    case LockdownOutcome::Failed:
        return "failed";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

std::optional<PhoneIdentity> readPhoneIdentity(const std::string& udid, LockdownOutcome& outcome)
{
    DevicePtr device = openDevice(udid, outcome);
    if (!device)
        return std::nullopt;
    lockdownd_client_t raw = nullptr;
    // Connects without the handshake, so no pairing is asked of the phone.
    const lockdownd_error_t result = lockdownd_client_new(device.get(), &raw, kLabel);
    // Declared after device and so destroyed before it: the client never outlives the device it
    // was opened on.
    ClientPtr client(raw);
    if (result != LOCKDOWN_E_SUCCESS) {
        outcome = LockdownOutcome::Failed;
        return std::nullopt;
    }
    PhoneIdentity identity;
    char* name = nullptr;
    if (lockdownd_get_device_name(client.get(), &name) == LOCKDOWN_E_SUCCESS && name)
        identity.deviceName = CharPtr(name).get();
    identity.productType = stringValue(client.get(), "ProductType");
    identity.productVersion = stringValue(client.get(), "ProductVersion");
    // A name or a model is enough to identify the phone; a version alone counts as a failure.
    if (identity.deviceName.empty() && identity.productType.empty()) {
        outcome = LockdownOutcome::Failed;
        return std::nullopt;
    }
    outcome = LockdownOutcome::Done;
    return identity;
}

LockdownOutcome lockdownHandshake(const std::string& udid, std::string& detail)
{
    LockdownOutcome outcome = LockdownOutcome::Done;
    DevicePtr device = openDevice(udid, outcome);
    if (!device)
        return outcome;
    lockdownd_client_t raw = nullptr;
    const lockdownd_error_t result =
        lockdownd_client_new_with_handshake(device.get(), &raw, kLabel);
    ClientPtr client(raw);
    if (result == LOCKDOWN_E_SUCCESS)
        return LockdownOutcome::Done;
    // Written only when the handshake itself fails: a result of -5 gives "lockdown error -5". When
    // the device cannot be opened, detail stays as the caller left it.
    detail = "lockdown error " + std::to_string(int(result));
    return isPairingRefusal(result) ? LockdownOutcome::NotPaired : LockdownOutcome::Failed;
}

} // namespace usbphone
