#include "app/AppDelegate.h"
#include "app/CommandLine.h"

#ifdef ZV_VIRTUAL_PHONES
#include "devices/virtualphone/VirtualPhoneProvider.h"
#endif

#include <QApplication>

int main(int argc, char* argv[])
{
    // The development phones are devices like any other; they must be known before the
    // coordinator watches the devices.
#ifdef ZV_VIRTUAL_PHONES
    registerVirtualPhoneProvider();
#endif

    QApplication application(argc, argv);
    configureApplication();
    QApplication::setQuitOnLastWindowClosed(
        AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    const CommandLine commandLine = parseCommandLine(QApplication::arguments());
    AppDelegate delegate(commandLine.captureDevices);
    delegate.applicationDidFinishLaunching();
    application.exec();
    return 0;
}
