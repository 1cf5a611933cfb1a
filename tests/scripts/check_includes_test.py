#!/usr/bin/env python3
"""The include check passes on the tree and fails on each kind of fault planted in a copy of it."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(sys.argv[1]).resolve()
CHECK = SOURCE / "scripts" / "check-includes"
ROOMS = ["core", "platform", "desktop", "host", "ui/context"]


def run(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def copy_tree(into):
    for room in ROOMS:
        for f in (SOURCE / room).rglob("*"):
            if f.suffix in (".h", ".cc") and f.is_file():
                dest = into / f.relative_to(SOURCE)
                dest.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(f, dest)


failures = []
tree = run(SOURCE)
if tree.returncode != 0:
    failures.append("the tree itself fails:\n" + tree.stdout)

# (file to plant in, line planted, text the report must carry)
plants = [
    ("core/engine/task.h", '#include "core/manager/manager.h"', "core/engine/task.h:"),
    ("core/net/http_client.h", '#include "core/settings/app_settings.h"', "core/net/http_client.h:"),
    ("core/base/json.h", '#include "platform/paths.h"', "core/base/json.h:"),
    ("platform/paths.h", '#include "host/services/runtime.h"', "platform/paths.h:"),
    ("core/video/link_rules.cc", "#include <gtk/gtk.h>", "<gtk/gtk.h>"),
    ("platform/process.h", "#include <webkit2/webkit2.h>", "<webkit2/webkit2.h>"),
    ("desktop/app_impl.h", '#include "core/engine/task.h"', "desktop/app_impl.h:"),
    ("host/services/runtime.h", '#include "host/commands/host_state.h"', "host/services/runtime.h:"),
    ("host/commands/call.h", '#include "host/app/deep_link.h"', "host/commands/call.h:"),
    ("host/stats/usage_stats.h", '#include "host/bridge/capture.h"', "host/stats/usage_stats.h:"),
    # A folder's internal header, from a room that may include the folder's others, and from a test.
    ("host/app/main.cc", '#include "desktop/app_impl.h"', "host/app/main.cc:"),
    ("tests/desktop/planted_test.cc", '#include "desktop/app_impl.h"', "tests/desktop/planted_test.cc:"),
    ("core/engine/task.h", '#include "core/net/wire.h"', "core/engine/task.h:"),
]
# A header marked internal the same way, planted beside the net room's own files.
MARKED = ("core/net/wire.h", "#pragma once\n// Internal: the net room's own wire helpers.\n")


def planted(root, target, line):
    marked = root / MARKED[0]
    marked.write_text(MARKED[1])
    f = root / target
    f.parent.mkdir(parents=True, exist_ok=True)
    f.write_text((f.read_text() if f.exists() else "") + "\n" + line + "\n")
    return run(root)


for target, line, want in plants:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        copy_tree(root)
        clean = run(root)
        if clean.returncode != 0:
            failures.append(f"the copy fails before planting:\n{clean.stdout}")
            break
        got = planted(root, target, line)
        if got.returncode == 0 or want not in got.stdout:
            failures.append(f"{line} in {target}: rc {got.returncode}, report {got.stdout!r}")

# Inside its folder the internal header is anybody's.
with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp)
    copy_tree(root)
    got = planted(root, "core/net/http_client.cc", '#include "core/net/wire.h"')
    if got.returncode != 0:
        failures.append(f"an include inside the folder is refused: {got.stdout!r}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
