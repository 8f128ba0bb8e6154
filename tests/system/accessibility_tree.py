#!/usr/bin/python3
"""Prints what the accessibility bus shows of one application, as JSON.

Usage: accessibility_tree.py APPLICATION-NAME
One object per accessible element: role, name, description, whether it is showing, and its
extents in screen coordinates. The system test reads the application's texts and finds its
buttons this way, as a screen reader would.
"""
import json
import sys

import pyatspi


def walk(accessible, out, depth=0):
    if depth > 40:
        return
    try:
        states = accessible.getState()
        entry = {
            "role": accessible.getRoleName(),
            "name": accessible.name or "",
            "description": accessible.description or "",
            "showing": states.contains(pyatspi.STATE_SHOWING),
        }
        try:
            extents = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            entry["extents"] = [extents.x, extents.y, extents.width, extents.height]
        except NotImplementedError:
            entry["extents"] = [0, 0, 0, 0]
        out.append(entry)
        for index in range(accessible.childCount):
            walk(accessible.getChildAtIndex(index), out, depth + 1)
    except Exception:  # an element that went away while we looked
        return


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is not None and application.name == wanted:
            walk(application, out)
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
