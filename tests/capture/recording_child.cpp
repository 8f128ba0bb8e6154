// A mirroring application reduced to its capture: a simulated USB phone showing moving noise,
// mirrored and recorded into the folder given. It prints what happens, one line each:
//   recording <indicator> <path>     when the recording's mark changes (1 recording, 2 failed)
//   frames <pictures mirrored> <frames the phone sent>   every 100 ms
// Optional: --file-size-limit BYTES, a file size no write may pass (as a disk that fills).
#include "capture/CaptureCoordinator.h"
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/GStreamer.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

using namespace usbphone;

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 2)
        return 2;
    const qsizetype limitAt = arguments.indexOf(QStringLiteral("--file-size-limit"));
    if (limitAt > 0 && limitAt + 1 < arguments.size()) {
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        const rlim_t limit = arguments.at(limitAt + 1).toULongLong();
        const rlimit bound{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &bound) != 0)
            return 3;
    }
    initGStreamer();
    std::vector<QImage> pictures;
    for (int i = 0; i < 30; ++i) {
        QImage picture(160, 288, QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, QRandomGenerator::global()->generate() | 0xFF000000u);
        pictures.push_back(std::move(picture));
    }
    auto video = H264TestEncoder::encode(pictures, 30);
    if (!video)
        return 4;
    auto bus = std::make_shared<SimulatedPhoneBus>();
    bus->setReenumerationDelay(std::chrono::milliseconds(100));
    SimulatedPhoneBus::PhoneSetup setup;
    setup.video = std::make_shared<EncodedVideo>(std::move(*video));
    auto phone = bus->plug(setup);
    registerUsbPhoneProvider(bus);

    auto coordinator = CaptureCoordinator::create();
    coordinator->setRecordingFolder(arguments.at(1));
    coordinator->setOnRecordingChange([](RecordingIndicator indicator, const QString& path) {
        std::printf("recording %d %s\n", int(indicator), path.toUtf8().constData());
        std::fflush(stdout);
    });
    coordinator->start();
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        std::printf("frames %llu %d\n",
                    static_cast<unsigned long long>(
                        coordinator->session()->previewFeed()->framesReceived()),
                    phone->stats().feedsSent);
        std::fflush(stdout);
    });
    report.start(100);
    // Ends on SIGTERM through the default action, or on SIGKILL: either way without a goodbye.
    return application.exec();
}
