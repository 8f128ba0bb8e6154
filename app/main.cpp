#include "app/AppDelegate.h"

#ifdef ZV_VIRTUAL_PHONES
#include "devices/virtualphone/VirtualPhoneProvider.h"
#endif
#ifdef ZV_USB_PHONES
#include "devices/usbphone/CompositePhoneBus.h"
#include "devices/usbphone/LibusbPhoneBus.h"
#include "devices/usbphone/ServedPhonesFolder.h"
#include "devices/usbphone/SocketPhoneBus.h"
#include "devices/usbphone/UsbPhoneProvider.h"
#endif

#include <QApplication>

namespace {

// Phones are devices like any other; their providers must be known before the coordinator
// watches the devices.
void registerPhoneProviders()
{
#ifdef ZV_VIRTUAL_PHONES
    registerVirtualPhoneProvider();
#endif
#ifdef ZV_USB_PHONES
    // iPhones on the USB buses, and those other processes serve (the virtual phone's USB mode).
    std::vector<std::shared_ptr<usbphone::UsbPhoneBus>> buses;
    buses.push_back(std::make_shared<usbphone::LibusbPhoneBus>());
    if (const std::optional<std::string> folder = usbphone::servedPhonesFolder())
        buses.push_back(std::make_shared<usbphone::SocketPhoneBus>(*folder));
    registerUsbPhoneProvider(std::make_shared<usbphone::CompositePhoneBus>(std::move(buses)));
#endif
}

} // namespace

int main(int argc, char* argv[])
{
    registerPhoneProviders();

    QApplication application(argc, argv);
    configureApplication();
    QApplication::setQuitOnLastWindowClosed(
        AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    application.exec();
    return 0;
}
