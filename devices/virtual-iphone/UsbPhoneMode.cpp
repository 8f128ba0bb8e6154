#include "devices/virtual-iphone/UsbPhoneMode.h"

#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "devices/usbphone/socket/PhoneSocketServer.h"
#include "devices/usbphone/socket/ServedPhonesFolder.h"
#include "devices/virtual-iphone/PhoneScene.h"
#include "devices/virtualphone-registry/VirtualPhoneLog.h"
#include "platform/TerminationSignal.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <cerrno>
#include <cstdio>

#include <poll.h>

using namespace usbphone;

namespace {

// Two seconds at 30 frames a second: the clock's seconds move, so the picture is live.
constexpr int kFrames = 60;
constexpr int kFramesPerSecond = 30;
// A key frame every second, so that the picture resumes soon after a flash.
constexpr int kKeyFrameInterval = 30;

// A UDID of the newer form, made from the phone's id so that it is the same at every start.
std::string udidFor(const QString& id)
{
    const QByteArray hash =
        QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex().toUpper();
    return "00008030-" + hash.left(16).toStdString();
}

} // namespace

int runUsbPhoneMode(const QString& id, const QString& name, QSize size)
{
    if (!TerminationSignal::install())
        return 1;

    const std::optional<std::string> folder = servedPhonesFolder();
    if (!folder) {
        qCWarning(lcVirtualPhone, "no private folder for USB phones");
        return 1;
    }
    // The stream is encoded before the phone is plugged in, as a real phone has its encoder.
    PhoneScene scene(size);
    std::vector<QImage> pictures;
    pictures.reserve(kFrames);
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 0; i < kFrames; ++i)
        pictures.push_back(scene.render(start.addMSecs(i * 1000 / kFramesPerSecond)));
    // Once a second the screen flashes white as the phone clicks, at the same phone time, so
    // that a person can see and hear whether sound and picture are in time.
    QImage flash(pictures.front().size(), pictures.front().format());
    flash.fill(Qt::white);
    pictures.push_back(flash);
    static_assert(kFrames % kKeyFrameInterval == 0, "the flash must be a key frame");
    Parsed<EncodedVideo> video = H264TestEncoder::encode(pictures, kKeyFrameInterval);
    if (!video) {
        qCWarning(lcVirtualPhone, "cannot encode the screen: %s", video.error().c_str());
        return 1;
    }
    video->flashUnit = kFrames;

    SimulatedPhoneBus bus;
    SimulatedPhoneBus::PhoneSetup setup;
    setup.udid = udidFor(id);
    setup.productName = name.toStdString();
    setup.video = std::make_shared<EncodedVideo>(std::move(*video));
    setup.behaviour.framesPerSecond = kFramesPerSecond;
    setup.behaviour.markPeriod = std::chrono::seconds(1);
    bus.plug(setup);

    PhoneSocketServer server(bus, setup.udid, *folder + "/" + setup.udid + ".sock");
    if (!server.isListening()) {
        qCWarning(lcVirtualPhone, "cannot serve the USB phone in %s", folder->c_str());
        return 1;
    }
    std::printf("%s\n", setup.udid.c_str());
    std::fflush(stdout);
    // Whatever thread takes the signal, the handler only wakes this one, so that the server is
    // destroyed (its socket removed) on the way out.
    pollfd signal{TerminationSignal::fd(), POLLIN, 0};
    while (::poll(&signal, 1, -1) < 0 && errno == EINTR) {
    }
    return 0;
}
