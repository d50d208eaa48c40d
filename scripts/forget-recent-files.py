#!/usr/bin/env python3
"""Takes QUOLT Signer's programs off GTK's list of recently used files.

GTK's file choosers put every file chosen in them into the list
($XDG_DATA_HOME/recently-used.xbel, by default under ~/.local/share), under
the name of the program that showed them: the signing library's dialog
program "quolt-dialogs" (key-store files, documents, exchange folders) and,
should it ever show one, the control panel "QSHControlPanel". An entry that
only our programs registered goes; one that other programs registered too
loses our programs alone. The rest of the list stays as it is, and the file
is replaced whole (a temporary file beside it, renamed over it), so a
desktop program reading it meanwhile sees the old list or the new one. A
list that cannot be read is left alone.

    scripts/forget-recent-files.py
"""

import os
import sys
import tempfile
from xml.dom import minidom
from xml.parsers.expat import ExpatError

OUR_PROGRAMS = ("quolt-dialogs", "QSHControlPanel")
APPLICATION = "bookmark:application"


def recent_files_path():
    data = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
    return os.path.join(data, "recently-used.xbel")


def remove_with_indent(node):
    """Removes node and the blank text that indents it."""
    before = node.previousSibling
    if before is not None and before.nodeType == before.TEXT_NODE and not before.data.strip():
        before.parentNode.removeChild(before)
    node.parentNode.removeChild(node)


def forget_ours(document):
    """Answers how many entries named one of our programs."""
    forgotten = 0
    for entry in document.documentElement.getElementsByTagName("bookmark"):
        programs = entry.getElementsByTagName(APPLICATION)
        ours = [p for p in programs if p.getAttribute("name") in OUR_PROGRAMS]
        if not ours:
            continue
        forgotten += 1
        if len(ours) == len(programs):
            remove_with_indent(entry)
        else:
            for program in ours:
                remove_with_indent(program)
    return forgotten


def replace(path, text):
    mode = os.stat(path).st_mode & 0o7777
    folder = os.path.dirname(path)
    handle, temporary = tempfile.mkstemp(prefix=".recently-used.", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main():
    path = recent_files_path()
    if not os.path.exists(path):
        return 0
    try:
        document = minidom.parse(path)
    except (OSError, ExpatError) as error:
        print(f"{path}: {error}; left as it is", file=sys.stderr)
        return 1
    forgotten = forget_ours(document)
    if forgotten:
        replace(path, document.toxml(encoding="UTF-8").decode("utf-8") + "\n")
    print(f"{path}: {forgotten} entries of QUOLT Signer's programs forgotten")
    return 0


if __name__ == "__main__":
    sys.exit(main())
