#include "capture/CaptureDeviceSelector.h"

#include <QCollator>

#include <algorithm>

namespace CaptureDeviceSelector {

namespace {

// Under the C locale QCollator ignores numeric mode, so the locale is explicit.
QCollator nameCollator()
{
    QCollator collator{QLocale(QLocale::French, QLocale::France)};
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

} // namespace

bool nameOrdersBefore(const QString& l, const QString& r)
{
    return nameCollator().compare(l, r) < 0;
}

std::optional<CaptureDeviceDescriptor> best(const std::vector<CaptureDeviceDescriptor>& devices)
{
    std::vector<CaptureDeviceDescriptor> candidates;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(candidates),
                 [](const CaptureDeviceDescriptor& d) { return d.isConnected && !d.isSuspended; });
    const QCollator collator = nameCollator();
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [&collator](const CaptureDeviceDescriptor& l, const CaptureDeviceDescriptor& r) {
            if (l.isInUseByAnotherApplication != r.isInUseByAnotherApplication)
                return !l.isInUseByAnotherApplication;
            return collator.compare(l.name, r.name) < 0;
        });
    if (candidates.empty())
        return std::nullopt;
    return candidates.front();
}

} // namespace CaptureDeviceSelector
