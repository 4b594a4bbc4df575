"""The include-layering check on small trees: what it must catch and what it must let pass."""

import os
import subprocess
import sys

import pytest

CHECK = os.path.join(os.path.dirname(__file__), "..", "check-includes")


def run_check(root, files):
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("// fixture\n" + "".join(f'#include "{i}"\n' for i in includes))
    return subprocess.run([sys.executable, CHECK, str(root)], capture_output=True, text=True)


# A tree that follows the rules: own header, own layer, every layer below, a same-layer
# neighbour (array and pools are one layer), a system header in quotes that is no file of
# the tree, and a header including a header.
CLEAN = {
    "util/log.h": [],
    "util/log.cpp": ["util/log.h", "stdio.h"],
    "state/var.h": ["util/log.h"],
    "state/var.cpp": ["state/var.h", "util/log.h"],
    "devices/disk.h": ["state/var.h"],
    "devices/disk.cpp": ["devices/disk.h"],
    "pools/pool.h": [],
    "pools/pool.cpp": ["pools/pool.h", "devices/disk.h"],
    "array/md.h": ["devices/disk.h"],
    "array/md.cpp": ["array/md.h", "pools/pool.h", "state/var.h", "util/log.h"],
    "daemon/main.cpp": ["array/md.h", "pools/pool.h", "util/log.h"],
}


def test_clean_tree_passes(tmp_path):
    result = run_check(tmp_path, CLEAN)
    assert (result.returncode, result.stdout) == (0, "")


@pytest.mark.parametrize("extra, expected", [
    # an upward include, reported at its line (the second line of the file)
    ({"state/var.cpp": ["state/var.h", "daemon/query.h"], "daemon/query.h": []},
     ["state/var.cpp:3: "]),
    # a header reaching up counts as much as a source file
    ({"util/log.h": ["daemon/query.h"], "daemon/query.h": []},
     ["util/log.h:2: "]),
    # two modules including each other's headers from their sources
    ({"array/status.h": [], "array/status.cpp": ["array/status.h", "array/md.h"],
      "array/md.cpp": ["array/md.h", "array/status.h"]},
     ["array/md.cpp:3: ", "array/status.cpp:3: "]),
    # the client is a program of its own: neither side includes the other
    ({"cli/main.cpp": ["cli/args.h", "util/log.h"], "cli/args.h": []},
     ["cli/main.cpp:3: "]),
    ({"daemon/main.cpp": ["cli/args.h"], "cli/args.h": []},
     ["daemon/main.cpp:2: "]),
    # a cycle of three, across a layer boundary that is allowed (array and pools)
    ({"array/a.cpp": ["pools/b.h"], "array/a.h": [],
      "pools/b.cpp": ["pools/c.h"], "pools/b.h": [],
      "pools/c.cpp": ["array/a.h"], "pools/c.h": []},
     ["array/a.cpp:2: ", "pools/b.cpp:2: ", "pools/c.cpp:2: "]),
])
def test_violation_is_reported_at_its_line(tmp_path, extra, expected):
    result = run_check(tmp_path, {**CLEAN, **extra})
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert [line[:len(prefix)] for line, prefix in zip(lines, expected)] == expected
    assert len(lines) == len(expected)


def test_cycle_names_its_chain(tmp_path):
    result = run_check(tmp_path, {**CLEAN,
                                  "state/ini.h": [], "state/ini.cpp": ["state/pub.h"],
                                  "state/pub.h": [], "state/pub.cpp": ["state/ini.h"]})
    assert "state/ini.cpp:2: includes \"state/pub.h\", which closes a cycle: " \
           "state/ini -> state/pub -> state/ini" in result.stdout.splitlines()


def test_missing_root_is_a_usage_error(tmp_path):
    result = subprocess.run([sys.executable, CHECK, str(tmp_path / "none")],
                            capture_output=True, text=True)
    assert result.returncode == 2
