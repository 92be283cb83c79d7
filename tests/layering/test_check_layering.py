#!/usr/bin/env python3
"""The layering check on small trees of two modules, a before b: it passes
where b uses a, and fails on a use against the order at include level and
at link level, where a reference to a weak definition (an inline
function, a template: every user holds a copy) makes no use."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")
CC = os.environ.get("CC", "cc")

# name: {file: text}, expected status, a line the output must hold
CASES = [
    ("b uses a", {"a/a.h": "int a(void);\n",
                  "a/a.c": '#include "a.h"\nint a(void) { return 1; }\n',
                  "b/b.c": '#include "a/a.h"\nint b(void) { return a(); }\n'},
     0, "layering holds"),
    ("a includes b", {"a/a.c": '#include "../b/b.h"\nint a(void) { return 1; }\n',
                      "b/b.h": "int b(void);\n",
                      "b/b.c": "int b(void) { return 2; }\n"},
     1, "a         -> b         AGAINST THE ORDER (a/a.c:1 ../b/b.h)"),
    ("a calls b", {"a/a.c": "int b(void);\nint a(void) { return b(); }\n",
                   "b/b.c": "int a(void);\nint b(void) { return a(); }\n"},
     1, "cycle among: a, b"),
    ("a refers to a weak definition in b", {
        "a/a.c": "int w(void);\nint a(void) { return w(); }\n",
        "b/b.c": "__attribute__((weak)) int w(void) { return 3; }\n"},
     0, "layering holds"),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as root:
        objects = []
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        for path in files:
            if path.endswith(".c"):
                obj = os.path.join(root, os.path.basename(path) + ".o")
                subprocess.run([CC, "-c", "-I", root, os.path.join(root, path), "-o", obj],
                               check=True)
                objects.append(obj)
        archive = os.path.join(root, "lib.a")
        subprocess.run(["ar", "rc", archive] + objects, check=True)
        r = subprocess.run([sys.executable, CHECK, "--order", "a,b", root, archive],
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    failed = 0
    for name, files, status, line in CASES:
        rc, out = run_case(files)
        if rc != status or line not in out:
            failed += 1
            print("%s: expected status %d and '%s', got %d:\n%s" % (name, status, line, rc, out))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
