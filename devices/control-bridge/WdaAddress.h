#pragma once

#include <QString>

#include <optional>

// Where WebDriverAgent listens over the network, as the user typed it: http://host[:port][/].
struct WdaAddress
{
    static constexpr quint16 kDefaultPort = 8100;

    QString host;
    quint16 port = kDefaultPort;

    // None, with the reason in French in `error`, for anything else than http with a host, an
    // optional port and no path, query, user or fragment.
    static std::optional<WdaAddress> parse(const QString& text, QString* error);

    // This computer: "localhost" or a loopback address. Anything else is reached over the
    // network, where WDA's plain HTTP can be read by others.
    bool isLoopback() const;

    friend bool operator==(const WdaAddress&, const WdaAddress&) = default;
};
