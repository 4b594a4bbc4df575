"""What system tests share: waiting, the machines and disks they build worlds from, reading
the daemon's state files and posting forms to it.

    until(predicate, timeout, what, interval=0.02)   waits; WaitTimeout (an AssertionError)
    STATE, state(w, name), state_sections(w, name)   the daemon's state files
    ini_sections(path), variables(lines)             parsing sectioned files, probe output
    post(w, fields="", path="/update", token=True, expect="HTTP/1.1 200 OK")
    DEFAULT, MIXED, BOOT_DISKS                       the test bed's machine descriptions
    disk(i, **changes), machine(*disks, **keys)      a blank data disk, the boot disk and more
"""

import json
import re
import urllib.parse

from testbed.world import DEFAULT_MACHINE, MACHINES, STATE_DIR, WaitTimeout, until  # noqa: F401

# The daemon's state directory: one key="value" (or sectioned) file per table.
STATE = STATE_DIR

# The machine descriptions as the test bed ships them, and the default machine's disks (the
# boot flash).
DEFAULT = json.loads(DEFAULT_MACHINE.read_text())
MIXED = json.loads((MACHINES / "mixed.json").read_text())
BOOT_DISKS = DEFAULT["disks"]


def state(w, name):
    """A flat state file of the world's daemon (var.ini, nginx.ini) as {key: value}, or None
    while it is missing."""
    return w.settings(f"{STATE}/{name}")


def state_sections(w, name):
    """A sectioned state file of the world's daemon (disks.ini, devs.ini) as
    {section: {key: value}}, in order."""
    return ini_sections(w.path(f"{STATE}/{name}"))


def ini_sections(path):
    """A sectioned state file (disks.ini, devs.ini) as {section: {key: value}}, in order."""
    sections, current = {}, None
    for line in path.read_text().splitlines():
        if m := re.fullmatch(r'\["?(.*?)"?\]', line):
            current = sections.setdefault(m.group(1), {})
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current[key] = value.strip('"')
    return sections


def variables(lines):
    """name=value lines (the probe's output) as a dict."""
    return dict(line.split("=", 1) for line in lines if "=" in line)


def post(w, fields="", path="/update", token=True, expect="HTTP/1.1 200 OK"):
    """POSTs a form to the world's daemon; returns (status line, [(name, value)], body).

    fields: url-encoded text sent as it is, or a mapping or (name, value) pairs to encode.
    token: True appends the daemon's csrf_token as the last field; False sends the fields
        alone (a test of the token puts its own, or none).
    expect: the status line the daemon must answer; None accepts any (the test checks it).
    """
    if not isinstance(fields, str):
        pairs = list(fields.items() if hasattr(fields, "items") else fields)
        if token:
            pairs.append(("csrf_token", w.csrf_token()))
        body = urllib.parse.urlencode(pairs)
    elif token:
        body = f"{fields}&csrf_token={w.csrf_token()}" if fields else \
            f"csrf_token={w.csrf_token()}"
    else:
        body = fields
    response = w.http("POST", path, body=body)
    if expect is not None:
        assert response[0] == expect, f"{path} {body!r}: {response[0]}"
    return response


def disk(i, **changes):
    """Blank data disk number i (0: sdb, 1: sdc, ...): a 512 MiB USB disk on a host of its own,
    serial SER000i, no discard; changes replace any of its keys."""
    return {"name": "sd" + "bcdefghij"[i], "transport": "usb", "vendor": "Generic",
            "model": "Disk", "serial": f"SER{i:04d}", "size": "512M", "sector_size": 512,
            "rotational": 1, "discard": 0, "removable": 0, "controller": f"host{4 + i}",
            **changes}


def machine(*disks, **keys):
    """The default machine's boot flash and disks, and any other machine description keys."""
    return {"disks": BOOT_DISKS + list(disks), **keys}
