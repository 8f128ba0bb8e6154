#include "app/AppDelegate.h"
#include "app/CommandLine.h"

#ifdef ZV_VIRTUAL_PHONES
#include "devices/virtualphone/VirtualPhoneProvider.h"
#endif

#include <QApplication>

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

} // namespace

int main(int argc, char* argv[])
{
    // Read before the window system is reached: --help, --version and mistakes are answered
    // without a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (const std::optional<int> status = answer(parseCommandLine(arguments)))
        return *status;

    // The development phones are devices like any other; they must be known before the
    // coordinator watches the devices.
#ifdef ZV_VIRTUAL_PHONES
    registerVirtualPhoneProvider();
#endif

    QApplication application(argc, argv);
    configureApplication();
    QApplication::setQuitOnLastWindowClosed(
        AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    application.exec();
    return 0;
}
