#!/usr/bin/python3
"""A screen reader's view of the stub's window over AT-SPI (run with Debian's python3-pyatspi).

Finds the application named by the first argument, then its Install button by role and name and the
licence check box; prints the box's state, opens "Customize Installation" through its action and reads
the installation path from the edit box's text, clicks Install through its action and reads the
progress bar of the next page. One "key value" line per finding on standard output; exit status 0 when every
step worked, 1 otherwise (the last line says which step failed).
"""
import sys
import time

import pyatspi


def wait_for(what, find, seconds=30.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            found = find()
        except Exception:  # the tree may change under us while it is read
            found = None
        if found is not None:
            return found
        time.sleep(0.2)
    print("failed", what, flush=True)
    sys.exit(1)


def application(name):
    """The application whose name contains name (an application id may carry a prefix)."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and name.lower() in (app.name or "").lower():
            return app
    return None


def descendant(root, role, name=None, showing=False):
    def match(a):
        if a is None or a.getRole() != role:
            return False
        if name is not None and a.name != name:
            return False
        return not showing or a.getState().contains(pyatspi.STATE_SHOWING)
    return pyatspi.findDescendant(root, match)


def main():
    app = wait_for("application", lambda: application(sys.argv[1]))
    print("application", app.name, flush=True)
    install = wait_for("install", lambda: descendant(app, pyatspi.ROLE_PUSH_BUTTON, "Install"))
    print("install", install.getRoleName(), install.name, flush=True)
    agree = wait_for("agree", lambda: descendant(app, pyatspi.ROLE_CHECK_BOX))
    checked = agree.getState().contains(pyatspi.STATE_CHECKED)
    print("agree", agree.name, "checked" if checked else "unchecked", flush=True)
    enabled = install.getState().contains(pyatspi.STATE_ENABLED)
    print("install-enabled", "yes" if enabled else "no", flush=True)
    fold = wait_for("customize", lambda: descendant(app, pyatspi.ROLE_CHECK_BOX, "Customize Installation"))
    fold_action = fold.queryAction()
    if fold_action.nActions < 1 or not fold_action.doAction(0):
        print("failed customize", flush=True)
        sys.exit(1)
    entry = wait_for("path entry", lambda: descendant(app, pyatspi.ROLE_ENTRY, showing=True))
    text = entry.queryText()
    path = text.getText(0, -1)
    print("path", path, flush=True)
    print("path-chars", "match" if text.characterCount == len(path) else "differ", flush=True)
    action = install.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    print("install-actions", ",".join(names), flush=True)
    if "click" not in names or not action.doAction(names.index("click")):
        print("failed click", flush=True)
        sys.exit(1)
    print("clicked", flush=True)
    bar = wait_for("progress", lambda: descendant(app, pyatspi.ROLE_PROGRESS_BAR, showing=True))
    value = bar.queryValue()
    print("progress-range", int(value.minimumValue), int(value.maximumValue), flush=True)
    # The bar moves as the download runs: wait until it shows some progress.
    current = wait_for("progress value", lambda: value.currentValue if value.currentValue > 0 else None, 60)
    print("progress", int(current), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
