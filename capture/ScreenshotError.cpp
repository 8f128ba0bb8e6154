/*
 * Gives each screenshot error the French sentence that a failed ScreenshotResult carries.
 */
#include "capture/ScreenshotError.h"

QString errorDescription(ScreenshotError error)
{
    switch (error) {
    case ScreenshotError::noFrame:
        return QStringLiteral("L’image de l’iPhone n’est pas encore prête.");
    case ScreenshotError::encodingFailed:
        return QStringLiteral("La capture n’a pas pu être créée.");
    // Used when the file system supports neither naming call; a call that merely fails is reported
    // with the system's own error text.
    case ScreenshotError::folderCannotNameSafely:
        return QStringLiteral("Ce dossier ne permet pas d’enregistrer une capture sans risquer de "
                              "remplacer un fichier : son système de fichiers ne sait ni renommer "
                              "sans remplacer ni créer de lien. Choisissez un autre dossier.");
    }
    return {};
}
