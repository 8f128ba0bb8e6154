#include "platform/gstreamer/SystemSound.h"

#include "platform/MainQueue.h"

#include <QStandardPaths>
#include <QUrl>

#include <gst/gst.h>

#include <atomic>

namespace {

QString themeSoundName(const QString& name)
{
    if (name == QLatin1String("Tink"))
        return QStringLiteral("camera-shutter");
    return {};
}

// One playback: the pipeline is torn down on the main thread once it has ended or failed.
struct Playback
{
    GstElement* playbin = nullptr; // owned until `isFinishing` is taken
    std::atomic<bool> isFinishing{false};
};

void finish(GstElement* playbin)
{
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data)
{
    auto* playback = static_cast<Playback*>(data);
    const auto type = GST_MESSAGE_TYPE(message);
    if ((type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) &&
        !playback->isFinishing.exchange(true)) {
        // A pipeline must not be stopped from its own streaming thread.
        GstElement* playbin = playback->playbin;
        MainQueue::async([playbin] { finish(playbin); });
    }
    // Dropped messages are ours to release: one kept would keep its source, and with it the
    // whole pipeline and its sound device, alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

} // namespace

QString systemSoundPath(const QString& name)
{
    const QString themeName = themeSoundName(name);
    if (themeName.isEmpty())
        return {};
    for (const char* extension : {".oga", ".ogg", ".wav"}) {
        QString path = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                              QStringLiteral("sounds/freedesktop/stereo/") +
                                                  themeName + QLatin1String(extension));
        if (!path.isEmpty())
            return path;
    }
    return {};
}

void playSystemSound(const QString& name)
{
    const QString path = systemSoundPath(name);
    if (path.isEmpty() || !gst_init_check(nullptr, nullptr, nullptr))
        return;
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin)
        return;
    gst_object_ref_sink(playbin);
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    g_object_set(playbin, "uri", uri.constData(), nullptr);

    auto* playback = new Playback;
    playback->playbin = playbin;
    GstBus* bus = gst_element_get_bus(playbin);
    gst_bus_set_sync_handler(bus, onBusMessage, playback,
                             [](gpointer data) { delete static_cast<Playback*>(data); });
    gst_object_unref(bus);

    if (gst_element_set_state(playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE &&
        !playback->isFinishing.exchange(true))
        finish(playbin);
}
