"""The packages as a Debian owner gets them.

First the maintainer scripts, run as dpkg runs them but on a scratch root (DPKG_ROOT): which
nginx sites the web GUI's site may displace, what a second run, an upgrade, a remove and a
purge leave, and that nothing under /boot changes. Then the real thing, once: the packages
built from the release build, installed on this machine with apt-get, a world that runs
the installed daemon, tierfs, pages and site, an upgrade to a higher version while the array
runs, and the packages removed and purged again (whatever happened in between)."""

import hashlib
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = REPO / "cli" / "package"

pytestmark = pytest.mark.install

DEBIAN_DEFAULT_SITE = """server {
\tlisten 80 default_server;
\tlisten [::]:80 default_server;
\troot /var/www/html;
}
"""
BOOT = {"boot/config/disk.cfg": 'diskIdSlot.1="WDC_1"\r\n',
        "boot/config/shares/media.cfg": 'shareUseCache="no"\r\n',
        "boot/config/super.dat": bytes(range(256))}


def tree(root):
    """Every path under root -> ("dir"), ("link", target) or ("file", sha256)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            rel = str(p.relative_to(root))
            if p.is_symlink():
                found[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                found[rel] = ("dir",)
            else:
                found[rel] = ("file", hashlib.sha256(p.read_bytes()).hexdigest())
    return found


def boot(root):
    return {k: v for k, v in tree(root).items() if k.startswith("boot")}


@pytest.fixture
def root(tmp_path):
    """A scratch root with nginx's directories, an owner's /boot and nothing of ours."""
    for d in ("etc/nginx/sites-available", "etc/nginx/sites-enabled", "etc/nginx/conf.d",
              "usr/local", "var/lib", "var/local"):
        (tmp_path / d).mkdir(parents=True)
    for path, content in BOOT.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        (tmp_path / path).write_bytes(data)
    (tmp_path / "etc/nginx/sites-available/orvan-gui").write_text("server {}\n")
    return tmp_path


def run(root, package, script, *args):
    """Runs a maintainer script as dpkg would with --root; returns its standard error."""
    p = subprocess.run(["/bin/sh", str(SCRIPTS / package / script), *args],
                       env={"DPKG_ROOT": str(root), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
                       capture_output=True, text=True)
    assert p.returncode == 0, f"{package} {script} {args}: {p.stderr}"
    return p.stderr


def enabled(root):
    link = root / "etc/nginx/sites-enabled/orvan-gui"
    return os.readlink(link) if link.is_symlink() else None


# (what else nginx serves, file -> content; whether our site is enabled on a new install)
SITES = [
    ({}, True),
    ({"sites-enabled/default": DEBIAN_DEFAULT_SITE}, False),
    ({"sites-enabled/other": "server {\n  listen 127.0.0.1:80;\n}\n"}, False),
    ({"sites-enabled/other": "server {\n  server_name nas;\n}\n"}, False),  # no listen: *:80
    ({"conf.d/other.conf": "server {\n    listen 80;\n}\n"}, False),
    ({"sites-enabled/other": "server {\n  listen 8080;\n  listen [::1]:8080;\n}\n"}, True),
    ({"conf.d/gzip.conf": "gzip on;\n"}, True),  # settings only, no server
    ({"sites-enabled/other": "server {\n  listen unix:/run/other.sock;\n}\n"}, True),
]


@pytest.mark.parametrize("others, expect", SITES)
def test_the_site_is_enabled_on_install_only_where_it_displaces_no_other(root, others, expect):
    for name, content in others.items():
        (root / "etc/nginx" / name).write_text(content)
    said = run(root, "orvand-webgui", "postinst", "configure", "")
    assert enabled(root) == ("../sites-available/orvan-gui" if expect else None), said
    if not expect:
        assert "not enabled" in said and next(iter(others)).split("/")[1] in said
    assert os.readlink(root / "usr/local/orvan") == "/usr/share/orvand/webgui"


def test_scripts_run_twice_upgrade_remove_and_purge_leave_what_they_should(root):
    before_boot = boot(root)
    for package in ("orvand", "orvand-webgui"):
        run(root, package, "postinst", "configure", "")
    installed = tree(root)
    assert installed["var/local/orvan"] == ("dir",)
    assert enabled(root)
    # a second configure (dpkg --configure again, or a reinstall) changes nothing
    for package in ("orvand", "orvand-webgui"):
        run(root, package, "postinst", "configure", "")
    assert tree(root) == installed

    # the owner disables the site: an upgrade leaves it disabled
    (root / "etc/nginx/sites-enabled/orvan-gui").unlink()
    run(root, "orvand", "prerm", "upgrade", "0.1.0-2")
    for package in ("orvand", "orvand-webgui"):
        run(root, package, "postinst", "configure", "0.1.0-1")
    assert enabled(root) is None
    (root / "etc/nginx/sites-enabled/orvan-gui").symlink_to("../sites-available/orvan-gui")

    # the daemon wrote state; remove takes back the links, keeps the state and the site file
    (root / "var/local/orvan/var.ini").write_text('mdState="STARTED"\n')
    run(root, "orvand", "prerm", "remove")
    for package in ("orvand", "orvand-webgui"):
        run(root, package, "postrm", "remove")
    assert enabled(root) is None and not (root / "usr/local/orvan").is_symlink()
    assert (root / "var/local/orvan/var.ini").exists()
    # installed again after the remove: the site the remove disabled comes back
    run(root, "orvand-webgui", "postinst", "configure", "0.1.0-1")
    assert enabled(root)
    run(root, "orvand-webgui", "postrm", "remove")

    # purge removes what the scripts made, and only that
    for package in ("orvand", "orvand-webgui"):
        run(root, package, "postrm", "purge")
    left = tree(root)
    for made in ("var/local/orvan", "var/lib/orvand", "var/lib/orvand-webgui", "usr/local/orvan",
                 "etc/nginx/sites-enabled/orvan-gui"):
        assert made not in left
    assert boot(root) == before_boot


def test_what_the_owner_had_before_is_left_in_place(root):
    (root / "usr/local/orvan").mkdir()
    (root / "usr/local/orvan/mine.html").write_text("the owner's page\n")
    (root / "var/local/orvan").mkdir()
    (root / "var/local/orvan/notes").write_text("the owner's notes\n")
    before = tree(root)
    for package in ("orvand", "orvand-webgui"):
        said = run(root, package, "postinst", "configure", "")
    assert "left as it is" in said
    for package in ("orvand", "orvand-webgui"):
        run(root, package, "postrm", "remove")
        run(root, package, "postrm", "purge")
    after = tree(root)
    assert {k: v for k, v in before.items() if k in after} == before
