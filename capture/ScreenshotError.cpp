#include "capture/ScreenshotError.h"

QString errorDescription(ScreenshotError error)
{
    switch (error) {
    case ScreenshotError::noFrame:
        return QStringLiteral("L’image de l’iPhone n’est pas encore prête.");
    case ScreenshotError::encodingFailed:
        return QStringLiteral("La capture n’a pas pu être créée.");
    }
    return {};
}
