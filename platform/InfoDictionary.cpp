/*
 * Parses an XML property list into a map of typed values, all or nothing. fromXml steps into the
 * plist element and its root dictionary; readDict and readValue then call each other for nested
 * containers, sharing one reader that each leaves on the end tag of what it read. An empty
 * optional from any depth travels up and makes the whole result empty. The embedded list takes the
 * same path, from a Qt resource.
 */
#include "platform/InfoDictionary.h"

#include <QDateTime>
#include <QFile>
#include <QXmlStreamReader>

namespace {

std::optional<QVariant> readValue(QXmlStreamReader& xml);

// Reads the children of the current <dict> up to its end tag.
std::optional<QVariantMap> readDict(QXmlStreamReader& xml)
{
    QVariantMap map;
    // Each turn consumes one key and its value. The loop ends at the dictionary's end tag but also
    // on malformed XML, hence the error check after it.
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("key"))
            return std::nullopt;
        const QString key = xml.readElementText();
        // A key with no value after it meets the end tag here and fails the parse.
        if (xml.hasError() || !xml.readNextStartElement())
            return std::nullopt;
        auto value = readValue(xml);
        if (!value)
            return std::nullopt;
        // A repeated key replaces the earlier value, so the last one wins.
        map.insert(key, *value);
    }
    if (xml.hasError())
        return std::nullopt;
    return map;
}

// Reads the element the reader stands on (a start tag) up to its end tag.
std::optional<QVariant> readValue(QXmlStreamReader& xml)
{
    const auto name = xml.name();
    // A nested element inside the string raises a reader error; the enclosing dictionary or array
    // notices it when its loop ends.
    if (name == QLatin1String("string"))
        return QVariant(xml.readElementText());
    if (name == QLatin1String("dict")) {
        auto map = readDict(xml);
        return map ? std::optional<QVariant>(*map) : std::nullopt;
    }
    if (name == QLatin1String("array")) {
        QVariantList list;
        while (xml.readNextStartElement()) {
            auto value = readValue(xml);
            if (!value)
                return std::nullopt;
            list.append(*value);
        }
        if (xml.hasError())
            return std::nullopt;
        return QVariant(list);
    }
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        // Taken before skipping, because the name refers to the reader's current element and may
        // not outlast the next read.
        const bool value = name == QLatin1String("true");
        xml.skipCurrentElement();
        return QVariant(value);
    }
    if (name == QLatin1String("integer")) {
        bool ok = false;
        // Decimal only: " 42 " gives 42, while "0x2A" or a number beyond 64 bits fails the whole
        // parse.
        const qlonglong value = xml.readElementText().trimmed().toLongLong(&ok);
        return ok ? std::optional<QVariant>(value) : std::nullopt;
    }
    if (name == QLatin1String("real")) {
        bool ok = false;
        const double value = xml.readElementText().trimmed().toDouble(&ok);
        return ok ? std::optional<QVariant>(value) : std::nullopt;
    }
    if (name == QLatin1String("date")) {
        const QDateTime value = QDateTime::fromString(xml.readElementText().trimmed(), Qt::ISODate);
        return value.isValid() ? std::optional<QVariant>(value) : std::nullopt;
    }
    if (name == QLatin1String("data")) {
        const QString text = xml.readElementText();
        // Line breaks and indentation are removed first, since strict decoding rejects them.
        auto decoded =
            QByteArray::fromBase64Encoding(text.toLatin1().simplified().replace(' ', QByteArray()),
                                           QByteArray::AbortOnBase64DecodingErrors);
        return decoded ? std::optional<QVariant>(*decoded) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

InfoDictionary InfoDictionary::fromXml(const QByteArray& xmlText)
{
    QXmlStreamReader xml(xmlText);
    InfoDictionary info;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return info;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict"))
        return info;
    auto map = readDict(xml);
    if (!map)
        return info;
    // Nothing but the end of <plist> may follow the dictionary.
    if (xml.readNextStartElement() || xml.hasError())
        return info;
    // Assigned only after every check has passed, so callers never see a partly read dictionary.
    info.values_ = std::move(*map);
    return info;
}

InfoDictionary InfoDictionary::embedded()
{
    // The resource lives in this static library: make sure it is registered.
    static const bool registered = [] {
        Q_INIT_RESOURCE(InfoDictionary);
        return true;
    }();
    Q_UNUSED(registered);
    QFile file(QStringLiteral(":/zaderoviva/Info.plist"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return fromXml(file.readAll());
}

std::optional<QVariant> InfoDictionary::value(const QString& key) const
{
    const auto it = values_.constFind(key);
    if (it == values_.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QVariant> infoDictionaryValue(const QString& key)
{
    // Opens and parses the resource on every call; for several lookups, keep one embedded()
    // result.
    return InfoDictionary::embedded().value(key);
}
