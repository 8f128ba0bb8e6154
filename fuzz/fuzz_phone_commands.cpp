// Feeds arbitrary bytes to the virtual phone's command handler as its control socket hands them
// over, one JSON object per line, on a copy of a small scene for each input. Every command gets
// a reply or a refusal with a text, and "describe" always answers; the sanitizers catch the rest.

#include "devices/virtual-iphone/PhoneCommandHandler.h"
#include "devices/virtual-iphone/PhoneScene.h"
#include "protocol/JsonLineSplitter.h"

#include <QGuiApplication>
#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(*argc, *argv); // the scene draws text
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte: whether the phone is locked. Each input acts on a copy of a scene drawn
    // once (its pictures are shared until written), at a tenth of the real size: commands are
    // in points, whatever the size.
    static const PhoneScene unlocked(QSize(117, 253), false);
    static const PhoneScene locked(QSize(117, 253), true);
    PhoneScene scene = data[0] & 1 ? locked : unlocked;
    int changes = 0;
    PhoneCommandHandler handler(scene, [&changes] { ++changes; });
    JsonLineSplitter lines;
    lines.consume(QByteArrayView(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)),
                  [&](QByteArrayView line) {
                      const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray());
                      if (!document.isObject())
                          return;
                      QString refusal;
                      if (!handler.handle(document.object(), refusal) && refusal.isEmpty())
                          std::abort(); // a refusal always says why
                  });
    QString refusal;
    if (!handler.handle(QJsonObject{{QStringLiteral("command"), QStringLiteral("describe")}},
                        refusal))
        std::abort();
    return 0;
}
