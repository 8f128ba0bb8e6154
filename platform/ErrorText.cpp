/*
 * Turns errno values into text in two ways: a fixed French table for messages the user reads, and
 * the C library's own description. Both take the number as an argument, so a caller can save errno
 * before other calls change it.
 */
#include "platform/ErrorText.h"

#include <cerrno>
#include <cstring>

QString userErrorText(int error)
{
    switch (error) {
    case EPIPE:
        return QStringLiteral("le programme s’est arrêté ou ne lit plus ses commandes");
    case ETIMEDOUT:
        return QStringLiteral("le programme ne lit plus ses commandes");
    case ENOENT:
        return QStringLiteral("fichier ou dossier introuvable");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission refusée");
    case ENOEXEC:
        return QStringLiteral("format d’exécutable non reconnu");
    case ETXTBSY:
        return QStringLiteral("le fichier exécutable est occupé");
    case ENOMEM:
        return QStringLiteral("mémoire insuffisante");
    case EAGAIN:
        return QStringLiteral("ressource temporairement indisponible");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("trop de fichiers ouverts");
    case EIO:
        return QStringLiteral("erreur d’entrée-sortie");
    case ELOOP:
        return QStringLiteral("trop de niveaux de liens symboliques");
    case ENOTDIR:
        return QStringLiteral("un élément du chemin n’est pas un dossier");
    case EISDIR:
        return QStringLiteral("le chemin désigne un dossier");
    // Zero is no error number, so it gets a general text instead of the numbered one below.
    case 0:
        return QStringLiteral("erreur inattendue");
    default:
        return QStringLiteral("erreur système n° %1").arg(error);
    }
}

QString systemErrorText(int error)
{
    // The returned pointer may lead into this local buffer, so the text is copied into a QString
    // before the function returns.
    char buffer[256];
    // The GNU strerror_r: thread-safe, returns the text (maybe a static one, not the buffer).
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}
