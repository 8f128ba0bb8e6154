// Feeds arbitrary bytes to the reading of a virtual phone's phone.json, as the application reads
// it from a folder any program of the user may write. A description that is accepted is sane and
// writes back into the same description; the sanitizers catch the rest.

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const QString folder = QStringLiteral("/run/user/1000/zaderoviva/phones/p");
    const auto description = VirtualPhoneDescription::fromJson(document.object(), folder);
    if (!description)
        return 0;
    if (description->width <= 0 || description->height <= 0 || description->folder != folder)
        std::abort();
    if (VirtualPhoneDescription::fromJson(description->toJson(), folder) != description)
        std::abort();
    return 0;
}
