/*
 * Keeps phone identities in a JSON file, one object per UDID. Both find and store go through
 * readAll, so no copy is held in memory and a change made to the file by others is seen at the
 * next call. A store reads the whole file, replaces one entry and writes everything back.
 */
#include "devices/usbphone/usbmuxd/PhoneNameCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace usbphone {

namespace {
// Far more than any cache of a few phones: a larger file is not ours to read.
constexpr qint64 kMaximumFileSize = 1 << 20;

// A file that is missing, too large or not a JSON object gives an empty object.
QJsonObject readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaximumFileSize)
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}
} // namespace

PhoneNameCache::PhoneNameCache(QString file) : file_(std::move(file)) {}

QString PhoneNameCache::defaultFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
           QStringLiteral("/phone-names.json");
}

std::optional<PhoneIdentity> PhoneNameCache::find(const std::string& udid) const
{
    const QJsonValue entry = readAll(file_).value(QString::fromStdString(udid));
    // An unknown UDID gives an undefined value, which is no object either.
    if (!entry.isObject())
        return std::nullopt;
    const QJsonObject object = entry.toObject();
    PhoneIdentity identity{text(object, "DeviceName").toStdString(),
                           text(object, "ProductType").toStdString(),
                           text(object, "ProductVersion").toStdString()};
    // An entry without a name counts as absent, even when it holds a model.
    if (identity.deviceName.empty())
        return std::nullopt;
    return identity;
}

bool PhoneNameCache::store(const std::string& udid, const PhoneIdentity& identity)
{
    if (find(udid) == identity)
        return true;
    // Read again in full so that the other phones' entries survive the rewrite.
    QJsonObject all = readAll(file_);
    all.insert(
        QString::fromStdString(udid),
        QJsonObject{
            {QStringLiteral("DeviceName"), QString::fromStdString(identity.deviceName)},
            {QStringLiteral("ProductType"), QString::fromStdString(identity.productType)},
            {QStringLiteral("ProductVersion"), QString::fromStdString(identity.productVersion)}});
    if (!QDir().mkpath(QFileInfo(file_).absolutePath()))
        return false;
    // QSaveFile replaces the old file only in commit, which also fails if an earlier write did.
    QSaveFile file(file_);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(all).toJson());
    return file.commit();
}

} // namespace usbphone
