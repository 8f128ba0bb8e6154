#pragma once

#include "devices/control-bridge/HttpClient.h"
#include "devices/control-bridge/WdaAddress.h"

#include <QString>

struct addrinfo;

// The two roads to WebDriverAgent, as HTTP connectors whose failures tell the user what to do.
// `deviceLabel` names the phone in those texts.
namespace WdaConnection {

inline constexpr quint16 kPhonePort = 8100;

// Through usbmuxd to the phone's port 8100, by UDID (libusbmuxd; USBMUXD_SOCKET_ADDRESS picks
// another usbmuxd socket).
HttpClient::Connector overUsb(const QString& udid, const QString& deviceLabel);

// Over the network, to the address the user gave.
HttpClient::Connector overNetwork(const WdaAddress& address, const QString& deviceLabel);

// Connects to the first of `addresses` that accepts in time (TCP_NODELAY, non-blocking); each
// address gets an equal share of the time left, so a silent one leaves time for the next.
FileDescriptor connectToFirst(const addrinfo* addresses, IoWait::Clock::time_point deadline);

} // namespace WdaConnection
