#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The application's information property list (Info.plist), written at configure time and
// embedded as a resource. Values keep their property-list types: <string> is a QString,
// <integer> a qlonglong, <real> a double, <true/>/<false/> a bool, <date> a QDateTime,
// <data> a QByteArray, <array> a QVariantList and <dict> a QVariantMap.
class InfoDictionary
{
public:
    InfoDictionary() = default;

    // The embedded one.
    static InfoDictionary embedded();
    // Parses an XML property list whose root is a dictionary; anything else gives an empty
    // dictionary.
    static InfoDictionary fromXml(const QByteArray& xml);

    std::optional<QVariant> value(const QString& key) const;
    bool isEmpty() const { return values_.isEmpty(); }

private:
    QVariantMap values_;
};

// A value of the embedded dictionary.
std::optional<QVariant> infoDictionaryValue(const QString& key);
