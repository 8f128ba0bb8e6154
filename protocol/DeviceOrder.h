#pragma once

#include <QString>

#include <algorithm>

class QCollator;

// Which phone is "best": free before busy, then by name as a file browser orders names
// (French collation, case-insensitive, digit runs by value); equal ones keep their order. The
// application's choice of a device and every control-bridge's choice of a phone use this, so
// that both pick the same phone.
namespace DeviceOrder {

struct Key
{
    bool isBusy = false;
    QString name;
};

// The collator of that name order. Under the C locale QCollator ignores numeric mode, so the
// locale is explicit.
QCollator nameCollator();

// True when `l` orders strictly before `r` by name alone.
bool nameOrdersBefore(const QString& l, const QString& r);

bool ordersBefore(const QCollator& collator, const Key& l, const Key& r);

// Sorts [first, last) stably in that order; keyOf(element) gives its Key.
template <typename Iterator, typename KeyOf> void sort(Iterator first, Iterator last, KeyOf keyOf);

} // namespace DeviceOrder

#include <QCollator>

template <typename Iterator, typename KeyOf>
void DeviceOrder::sort(Iterator first, Iterator last, KeyOf keyOf)
{
    const QCollator collator = nameCollator();
    std::stable_sort(first, last, [&](const auto& l, const auto& r) {
        return ordersBefore(collator, keyOf(l), keyOf(r));
    });
}
