#pragma once
#include <string>
#include <string_view>

namespace usbphone {

// What a phone says of itself through lockdown, readable without pairing.
struct PhoneIdentity
{
    std::string deviceName;     // DeviceName: the name its owner gave it ("iPhone de Léa")
    std::string productType;    // ProductType: the model ("iPhone16,1")
    std::string productVersion; // ProductVersion: its iOS ("17.4.1")
    friend bool operator==(const PhoneIdentity&, const PhoneIdentity&) = default;
};

// The model's marketing name ("iPhone 15 Pro"), from our own table; an unknown model is named
// by its product type as it is.
std::string marketingName(std::string_view productType);

// The one name a phone goes by everywhere: its own, else the USB product string, else "iPhone".
std::string phoneDisplayName(const PhoneIdentity* identity, const std::string& usbProductName);

} // namespace usbphone
