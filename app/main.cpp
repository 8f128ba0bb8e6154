#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "platform/MemoryUse.h"
#include "platform/TerminationSignal.h"
#include "window/MirrorWindowController.h"

#ifdef ZV_VIRTUAL_PHONES
#include "devices/virtualphone-provider/VirtualPhoneProvider.h"
#endif
#ifdef ZV_USB_PHONES
#include "devices/usbphone/libusb/LibusbPhoneBus.h"
#include "devices/usbphone/provider/CompositePhoneBus.h"
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/provider/UsbPhoneRegistry.h"
#include "devices/usbphone/socket/ServedPhonesFolder.h"
#include "devices/usbphone/socket/SocketPhoneBus.h"
#endif

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <optional>

namespace {

// Prints what the command line asked for; the exit status when the program must end now.
std::optional<int> answer(const CommandLine& commandLine)
{
    switch (commandLine.action) {
    case CommandLine::Action::Run:
        return std::nullopt;
    case CommandLine::Action::PrintHelp:
    case CommandLine::Action::PrintVersion:
        std::fputs(commandLine.text.toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Action::Fail:
        std::fputs(commandLine.text.toLocal8Bit().constData(), stderr);
        return 2;
    }
    return 2;
}

// Phones are devices like any other; their providers must be known before the coordinator
// watches the devices.
void registerPhoneProviders(bool playsSound)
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
    if (playsSound)
        usbphone::usbPhoneRegistry().setSoundFactory([](const std::string& udid) {
            return std::make_unique<usbphone::PhoneSoundOutput>("iPhone " + udid);
        });
#else
    (void)playsSound;
#endif
}

} // namespace

int main(int argc, char* argv[])
{
    shareHeapsBetweenThreads();

    // Read before the window system is reached: --help, --version and mistakes are answered
    // without a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine commandLine = parseCommandLine(arguments);
    if (const std::optional<int> status = answer(commandLine))
        return *status;

    registerPhoneProviders(commandLine.playsSound);

    QApplication application(argc, argv);
    configureApplication();
    QApplication::setQuitOnLastWindowClosed(
        AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    // A termination signal (a logout, `kill`) ends the application as its Quit item does, so a
    // recording is finished whole and the children are stopped.
    if (TerminationSignal::install()) {
        auto* signalled =
            new QSocketNotifier(TerminationSignal::fd(), QSocketNotifier::Read, &application);
        QObject::connect(signalled, &QSocketNotifier::activated, &application,
                         [] { QApplication::exit(0); });
    }

    AppDelegate delegate(commandLine.captureDevices);
    delegate.applicationDidFinishLaunching();
    delegate.windowController()->setStatsShown(commandLine.showsStats);
    if (!commandLine.recordingFolder.isEmpty())
        delegate.windowController()->setRecordingFolder(commandLine.recordingFolder);
    application.exec();
    return 0;
}
