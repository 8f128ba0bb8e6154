#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// What a device provider removes and adds to turn the devices it lists into the ones present,
// by id. A device whose listing changed is removed and added again, so that a monitor sees the
// change; the ids come in order.
struct DeviceListChanges
{
    std::vector<std::string> removed;
    std::vector<std::string> added;
    friend bool operator==(const DeviceListChanges&, const DeviceListChanges&) = default;
};

// `isSame(listed, present)` tells whether a listed device still describes the present one.
template <typename Listed, typename Present, typename IsSame = std::equal_to<>>
DeviceListChanges deviceListChanges(const std::map<std::string, Listed>& listed,
                                    const std::map<std::string, Present>& present,
                                    IsSame isSame = {})
{
    DeviceListChanges changes;
    for (const auto& [id, listing] : listed) {
        const auto found = present.find(id);
        if (found == present.end() || !isSame(listing, found->second))
            changes.removed.push_back(id);
    }
    for (const auto& [id, listing] : present) {
        const auto found = listed.find(id);
        if (found == listed.end() || !isSame(found->second, listing))
            changes.added.push_back(id);
    }
    return changes;
}
