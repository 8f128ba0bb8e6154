#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

// Where the main window opens: its wanted size shrunk to what the screen shows, then centred
// there, so that the title bar, the toolbar and the banner are all on screen.
struct WindowPlacement
{
    QRect client;      // the window's own area (menu bar and content), in screen coordinates
    QSize minimumSize; // the content's minimum for this screen
};

// `content` and `minimumContent` are the content's wanted and minimum sizes; `menuHeight` sits
// above the content; `frame` is what the window manager adds around the window. The minimum
// yields only to a screen too small for it, never below what the layout needs
// (`layoutNeed`).
WindowPlacement placeWindow(QSize content, QSize minimumContent, QSize layoutNeed, int menuHeight,
                            QMargins frame, QRect available);
