/*
 * Builds the collator and applies it; equal names compare false both ways, as std::stable_sort
 * requires.
 */
#include "protocol/DeviceOrder.h"

#include <QLocale>

namespace DeviceOrder {

QCollator nameCollator()
{
    QCollator collator{QLocale(QLocale::French, QLocale::France)};
    // "Phone 2" comes before "Phone 10", as 2 is less than 10.
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

bool nameOrdersBefore(const QString& l, const QString& r)
{
    return nameCollator().compare(l, r) < 0;
}

bool ordersBefore(const QCollator& collator, const Key& l, const Key& r)
{
    if (l.isBusy != r.isBusy)
        return !l.isBusy;
    return collator.compare(l.name, r.name) < 0;
}

} // namespace DeviceOrder
