/*
 * Turns the address a user typed into a host and port, or into a French reason for refusing it,
 * and tells whether that host is this computer. The checks run in order and the first that fails
 * picks the reason.
 */
#include "devices/control-bridge/WdaAddress.h"

#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>

std::optional<WdaAddress> WdaAddress::parse(const QString& text, QString* error)
{
    const auto refuse = [&](const QString& why) -> std::optional<WdaAddress> {
        if (error)
            *error = QStringLiteral("L’adresse de WebDriverAgent « %1 » n’est pas valable : %2")
                         .arg(text, why);
        return std::nullopt;
    };
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return refuse(QStringLiteral("écrivez-la comme http://192.168.1.20:8100."));
    if (url.scheme() != QLatin1String("http"))
        return refuse(QStringLiteral("seul « http:// » est pris en charge."));
    if (url.host().isEmpty())
        return refuse(QStringLiteral("il manque le nom ou l’adresse de l’iPhone."));
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        (!url.path().isEmpty() && url.path() != QLatin1String("/")))
        return refuse(QStringLiteral("n’indiquez que l’hôte et le port."));
    // QUrl gives -1 when no port was typed, which leaves kDefaultPort in place below, so only an
    // explicit 0 is refused here.
    if (url.port() == 0)
        return refuse(QStringLiteral("le port doit être compris entre 1 et 65535."));
    WdaAddress address;
    address.host = url.host();
    if (url.port() > 0)
        address.port = static_cast<quint16>(url.port());
    return address;
}

bool WdaAddress::isLoopback() const
{
    const QByteArray name = host.toLower().toUtf8();
    if (name == "localhost" || name.endsWith(".localhost"))
        return true;
    in_addr v4{};
    // ntohl puts the first octet on top, so the shift by 24 leaves it alone and the whole 127/8
    // block counts as loopback.
    if (::inet_pton(AF_INET, name.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, name.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}
