#include "window/WindowPlacement.h"

#include <algorithm>

WindowPlacement placeWindow(QSize content, QSize minimumContent, QSize layoutNeed, int menuHeight,
                            QMargins frame, QRect available)
{
    // The largest content the screen can show with the menu bar and the decorations around it.
    const QSize room(available.width() - frame.left() - frame.right(),
                     available.height() - frame.top() - frame.bottom() - menuHeight);
    const QSize minimum(
        std::max(std::min(minimumContent.width(), room.width()), layoutNeed.width()),
        std::max(std::min(minimumContent.height(), room.height()), layoutNeed.height()));
    const QSize size(std::max(std::min(content.width(), room.width()), minimum.width()),
                     std::max(std::min(content.height(), room.height()), minimum.height()));

    const QSize outer(size.width() + frame.left() + frame.right(),
                      size.height() + menuHeight + frame.top() + frame.bottom());
    QRect outerRect(QPoint(), outer);
    outerRect.moveCenter(available.center());
    // Too large even so: keep the title bar and the left edge on screen.
    if (outerRect.top() < available.top())
        outerRect.moveTop(available.top());
    if (outerRect.left() < available.left())
        outerRect.moveLeft(available.left());

    const QRect client(outerRect.left() + frame.left(), outerRect.top() + frame.top(), size.width(),
                       size.height() + menuHeight);
    return {client, minimum};
}
