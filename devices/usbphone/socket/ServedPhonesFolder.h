#pragma once

#include <optional>
#include <string>

namespace usbphone {

// The private folder where phones served by other processes (the virtual phone's USB mode)
// put their sockets: beside the virtual phones' folder. Created when missing; none when it
// cannot be created or is not a private folder of the current user.
std::optional<std::string> servedPhonesFolder();

} // namespace usbphone
