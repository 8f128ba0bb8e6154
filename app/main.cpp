#include "AppDelegate.h"

#include "platform/VirtualPhoneProvider.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The development phones are devices like any other; they must be known before the
    // coordinator watches the devices.
    registerVirtualPhoneProvider();

    QApplication application(argc, argv);
    configureApplication();
    QApplication::setQuitOnLastWindowClosed(
        AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    application.exec();
    return 0;
}
