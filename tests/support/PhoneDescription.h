#pragma once

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

// What a running virtual phone reports of itself ("describe" on its control socket); empty when
// no phone has that id or it does not answer.
inline QJsonObject describePhone(const QString& phoneId)
{
    for (const VirtualPhoneDescription& phone : VirtualPhoneDirectory::runningPhones()) {
        if (phone.id != phoneId)
            continue;
        QLocalSocket socket;
        socket.connectToServer(phone.controlSocketPath());
        if (!socket.waitForConnected(5000))
            return {};
        while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
        }
        socket.readLine(); // hello
        socket.write("{\"command\":\"describe\"}\n");
        while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
        }
        return QJsonDocument::fromJson(socket.readLine()).object();
    }
    return {};
}
