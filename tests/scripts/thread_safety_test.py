#!/usr/bin/env python3
"""clang's thread-safety analysis, through core/base/mutex.h, accepts sound locking and refuses each
kind of fault planted in a small class."""
import pathlib
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(sys.argv[1]).resolve()
CLANG = sys.argv[2]

HEAD = """
#include "core/base/mutex.h"
struct Box {
    vld::Mutex outer;
    vld::Mutex inner ACQUIRED_AFTER(outer);
    vld::CondVar cv;
    int a GUARDED_BY(outer) = 0;
    int b GUARDED_BY(inner) = 0;
    int peek() EXCLUDES(outer) { vld::MutexLock l(outer); return a; }
    void run();
};
void Box::run() {
"""

SOUND = """
    {
        vld::MutexLock l(outer);
        vld::MutexLock k(inner);
        a = b;
    }
    vld::MutexLock l(outer);
    l.unlock();
    l.lock();
    a = 1;
    cv.wait(l, [&]() REQUIRES(outer) { return a == 1; });
    cv.wait_for(l, std::chrono::milliseconds(1), [&]() REQUIRES(outer) { return a == 1; });
"""

# (body, text the compiler must report)
PLANTS = [
    ("a = 1;", "requires holding mutex 'outer'"),
    ("vld::MutexLock l(outer); l.unlock(); a = 1;", "requires holding mutex 'outer'"),
    ("vld::MutexLock k(inner); vld::MutexLock l(outer);", "must be acquired before"),
    ("vld::MutexLock l(outer); cv.wait(l, [&] { return a == 1; });", "requires holding mutex 'outer'"),
    ("vld::MutexLock l(outer); peek();", "while mutex 'outer' is held"),
]


def compile_body(body):
    with tempfile.TemporaryDirectory() as tmp:
        f = pathlib.Path(tmp) / "plant.cc"
        f.write_text(HEAD + body + "\n}\n")
        return subprocess.run([CLANG, "-std=c++20", "-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta",
                               "-Werror", "-I", str(SOURCE), str(f)], capture_output=True, text=True)


failures = []
sound = compile_body(SOUND)
if sound.returncode != 0:
    failures.append("sound locking is refused:\n" + sound.stderr)
for body, want in PLANTS:
    got = compile_body(body)
    if got.returncode == 0 or want not in got.stderr:
        failures.append(f"{body!r}: rc {got.returncode}, wanted {want!r} in:\n{got.stderr}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
