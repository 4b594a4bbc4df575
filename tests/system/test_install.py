"""The packages as a Debian owner gets them.

First the maintainer scripts, run as dpkg runs them but on a scratch root (DPKG_ROOT): which
nginx sites the web GUI's site may displace, what a second run, an upgrade, a remove and a
purge leave, and that nothing under /boot changes. Then the real thing, once: the packages
built from the release build, installed on this machine with apt-get, a world that runs
the installed daemon, tierfs, pages and site, an upgrade to a higher version while the array
runs, and the packages removed and purged again (whatever happened in between)."""

import hashlib
import json
import os
import pathlib
import subprocess

import pytest

from helpers import var
from testbed.alerts import HookSink, NOTIFY_STAND_INS, install_notify, set_notify, start_notify
from testbed.common import HOST_USR, INSTALLED_HOOK
from testbed.world import MACHINES, World, unavailable, until

INFO = 6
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


# -- installed on this machine --------------------------------------------------------------

PACKAGES = ("orvand", "orvand-webgui", "tierfs")
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", "-o", "Dpkg::Options::=--force-confdef",
       "-o", "Dpkg::Options::=--force-confold"]
APT_ENV = {"DEBIAN_FRONTEND": "noninteractive", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
POLICY_RC = pathlib.Path("/usr/sbin/policy-rc.d")
SHARE = "backups"


def installed_packages():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\n"],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.endswith(" installed")}


def run_apt(*args):
    """apt-get with args: (exit status, what it said)."""
    p = subprocess.run([*APT, *args], env=APT_ENV, capture_output=True, text=True, timeout=900)
    return p.returncode, p.stdout + p.stderr


def apt(*args):
    status, said = run_apt(*args)
    assert status == 0, f"apt-get {' '.join(args)}:\n{said}"
    return said


def new_packages(said):
    """The packages apt-get's output lists under "The following NEW packages will be
    installed:"."""
    names, listing = set(), False
    for line in said.splitlines():
        if line.startswith("The following NEW packages"):
            listing = True
        elif listing and line.startswith(" "):
            names.update(line.split())
        else:
            listing = False
    return names


def build_packages(build, into, release):
    """The three packages of the release build, of the given Debian release."""
    subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B",
                    str(into), "-D", f"CPACK_DEBIAN_PACKAGE_RELEASE={release}"],
                   check=True, capture_output=True, timeout=600)
    debs = sorted(str(p) for p in into.glob("*.deb"))
    assert len(debs) == 3, debs
    return debs


@pytest.fixture(scope="module")
def host_install(orvand_binary, tmp_path_factory):
    """The packages installed with apt-get as an owner would, dependencies from Debian.
    Afterwards (whatever happened) they are purged with every package the install pulled in,
    and this machine is as before. No service starts on the host meanwhile: where systemd does
    not run the scripts start nothing, and the policy-rc.d guard (Debian's own mechanism,
    made here only if the machine has none) keeps other packages' scripts from it."""
    reason = unavailable()
    if reason:
        pytest.skip(f"this machine cannot run a test bed world: {reason}")
    cache = (orvand_binary.parent / "CMakeCache.txt").read_text(errors="replace")
    if "ORVAND_SANITIZE:BOOL=ON" in cache or "ORVAND_TSAN:BOOL=ON" in cache:
        pytest.skip("the packages are built from a release build, not a sanitized one "
                    f"({orvand_binary.parent})")
    if any(p in installed_packages() for p in PACKAGES):
        pytest.skip(f"one of {PACKAGES} is installed on this machine already: it is not "
                    "the test's to replace or remove")
    boot_before = tree("/boot") if os.path.isdir("/boot") else {}
    guard = not POLICY_RC.exists()
    if guard:
        POLICY_RC.write_text("#!/bin/sh\nexit 101\n")
        POLICY_RC.chmod(0o755)
    said = ""
    try:
        debs = build_packages(orvand_binary.parent, tmp_path_factory.mktemp("packages-1"), 1)
        status, said = run_apt("install", *debs)
        assert status == 0, f"apt-get install:\n{said}"
        yield {"said": said, "boot": boot_before,
               "upgrade": lambda: build_packages(orvand_binary.parent,
                                                 tmp_path_factory.mktemp("packages-2"), 2)}
    finally:
        ours = [p for p in PACKAGES if p in installed_packages()]
        if ours:
            run_apt("purge", *ours)
        # only what this install pulled in, as apt-get named it: a package someone else
        # installed meanwhile is not ours to take away
        pulled = sorted(new_packages(said) - set(PACKAGES))
        if pulled:
            run_apt("purge", *pulled)
        if guard:
            POLICY_RC.unlink(missing_ok=True)


def gui(w, args, check=True):
    """curl in the world against the web GUI's site on its loopback, as a browser would."""
    return w.run(["curl", "-sS", "--max-time", "20", "-H", "Origin: http://127.0.0.1", *args],
                 check=check).stdout


def union_mounts(w):
    """The NAS's mounts that must outlive a restart: mount point -> the kernel's mount id."""
    found = {}
    for line in w.run("cat /proc/self/mountinfo", check=True).stdout.splitlines():
        fields = line.split()
        if fields[4].startswith("/mnt/"):
            found[fields[4]] = fields[0]
    return found


def smb_round_trip(w, name):
    """A file of random bytes put into the share with smbclient and read back: both sums."""
    w.run(f"head -c 3000000 /dev/urandom > /tmp/{name}", check=True)
    w.run(f"smbclient //127.0.0.1/{SHARE} -N -c 'put /tmp/{name} {name}'", check=True)
    w.run(f"smbclient //127.0.0.1/{SHARE} -N -c 'get {name} /tmp/{name}.back'", check=True)
    return w.run(f"sha256sum < /tmp/{name}; sha256sum < /tmp/{name}.back",
                 check=True).stdout.splitlines()


@pytest.fixture(scope="module")
def nas(host_install):
    """The test bed's NAS machine running the installed packages, its site enabled."""
    # the event hook is the installed one, as its postinst links it
    w = World(machine=MACHINES / "nas.json", gui=True, installed=True,
              stand_ins=NOTIFY_STAND_INS)
    try:
        w.start(timeout=120)
        yield w
    finally:
        w.stop()


def test_the_packages_install_their_files_where_debian_and_the_daemon_want_them(host_install):
    files = {p: set(subprocess.run(["dpkg", "-L", p], capture_output=True, text=True,
                                   check=True).stdout.split()) for p in PACKAGES}
    assert {"/usr/sbin/orvand", "/usr/bin/orvanctl", "/etc/zarvo-version",
            "/usr/lib/systemd/system/orvand.service", "/usr/sbin/orvan-notify",
            "/usr/lib/systemd/system/orvan-notify.service", INSTALLED_HOOK} <= files["orvand"]
    assert os.readlink("/usr/local/sbin/orvan_event") == INSTALLED_HOOK
    assert {"/usr/share/orvand/webgui/index.html", "/usr/share/orvand/webgui/update.htm",
            "/etc/nginx/sites-available/orvan-gui",
            "/etc/nginx/conf.d/orvan-pubsub.conf"} <= files["orvand-webgui"]
    assert "/usr/libexec/zarvo/tierfs" in files["tierfs"]
    assert os.readlink("/usr/local/orvan") == "/usr/share/orvand/webgui"
    # with Debian's default site enabled, ours waits for its owner; alone, it is enabled
    if os.path.exists("/etc/nginx/sites-enabled/default"):
        assert not os.path.lexists("/etc/nginx/sites-enabled/orvan-gui")
        assert "not enabled" in host_install["said"]
    else:
        assert os.readlink("/etc/nginx/sites-enabled/orvan-gui") == "../sites-available/orvan-gui"
    p = subprocess.run(["nginx", "-t"], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr


def test_the_installed_nas_starts_its_array_and_serves_a_share_made_from_the_page(nas):
    w = nas
    daemon = w.daemon_pids()[0]
    assert os.stat(f"/proc/{daemon}/exe").st_ino == os.stat("/usr/sbin/orvand").st_ino
    token = w.csrf_token()
    assert gui(w, ["http://127.0.0.1/"]) == \
        pathlib.Path("/usr/share/orvand/webgui/index.html").read_text()
    answer = gui(w, ["--data", f"startState={var(w)['mdState']}&cmdStart=Start"
                     f"&csrf_token={token}", "http://127.0.0.1/update.htm"])
    until(lambda: var(w)["fsState"] == "Started", 120,
          lambda: f"the array to start; the page got {answer!r}, var.ini has {var(w)}")
    gui(w, ["--data", f"shareSMBEnabled=yes&changeShare=Apply&csrf_token={token}",
            "http://127.0.0.1/update"])
    gui(w, ["--data", f"shareName={SHARE}&shareExport=e&shareSecurity=public"
            f"&cmdEditShare=Add+Share&csrf_token={token}", "http://127.0.0.1/update.htm"])
    until(lambda: w.run(f"test -d /mnt/user/{SHARE}").returncode == 0, 30, "the share")
    tierfs = w.pids("tierfs")
    assert tierfs and all(os.stat(f"/proc/{p}/exe").st_ino ==
                          os.stat("/usr/libexec/zarvo/tierfs").st_ino for p in tierfs)
    # the installed client, as the owner at the NAS's shell would use it
    shown = json.loads(w.run(["/usr/bin/orvanctl", "--json", "status"], check=True).stdout)
    assert shown["array"]["fsState"] == "Started"
    assert SHARE in [share["section"] for share in shown["shares"]]
    sent, back = smb_round_trip(w, "before.bin")
    assert sent == back
    assert w.run(f"ls /mnt/disk*/{SHARE}/before.bin", check=True).stdout.strip()


def test_the_installed_alert_service_delivers_a_test_alert_by_webhook(nas):
    w = nas
    install_notify(w, sinks_only=True)
    hook = HookSink(w, 8025).start()
    notify = HOST_USR + "/sbin/orvan-notify"
    set_notify(w, binary=notify, webhookUrl="http://127.0.0.1:8025/hook", webhookFormat="json")
    start_notify(w, binary=notify)
    w.run(["/usr/bin/orvanctl", "alerts", "test"], check=True)
    until(lambda: [h for h in hook.received() if "test alert" in h["body"]], 15,
          "the test alert's POST")
    assert os.readlink(w.path("/usr/local/sbin/orvan_event", follow=False)) == INSTALLED_HOOK


def test_an_upgrade_while_the_array_runs_restarts_the_daemon_which_adopts_it(nas, host_install):
    w = nas
    mounts, tierfs, smbd = union_mounts(w), set(w.pids("tierfs")), set(w.pids("smbd"))
    nginx = set(w.pids("nginx"))
    assert "/mnt/user" in mounts and "/mnt/disk1" in mounts
    old = w.daemon_pids()
    old_inode = os.stat(f"/proc/{old[0]}/exe").st_ino
    apt("install", *host_install["upgrade"]())
    assert "0.1.0-2" in subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "orvand"],
                                       capture_output=True, text=True).stdout
    # what systemd does for the postinst's restart: the main process alone ends
    # (KillMode=process), and the new binary starts
    mark = len(w.log_texts(INFO, ident="orvand"))
    for pid in old:
        os.kill(pid, 15)
    until(lambda: not w.daemon_pids(), 20, "the old daemon to end")
    w.start_daemon(timeout=120)
    said = w.log_texts(INFO, ident="orvand")[mark:]
    assert os.stat(f"/proc/{w.daemon_pids()[0]}/exe").st_ino != old_inode
    assert os.stat(f"/proc/{w.daemon_pids()[0]}/exe").st_ino == os.stat("/usr/sbin/orvand").st_ino
    assert any(line.startswith("array taken over") for line in said), said
    assert any("taken over" in line and "user shares" in line for line in said), said
    assert union_mounts(w) == mounts, "a mount was made again: something was unmounted"
    assert set(w.pids("tierfs")) == tierfs and smbd <= set(w.pids("smbd"))
    assert set(w.pids("nginx")) == nginx, "the web server was restarted"
    print("\n".join(line for line in said if "taken over" in line))
    # the page stays live: its channel still answers through the site
    assert 'fsState="Started"' in gui(w, ["--max-time", "3", "-N", "-H", "Accept: text/event-stream",
                                          "http://127.0.0.1/sub/var"],
                                      check=False)
    sent, back = smb_round_trip(w, "after.bin")
    assert sent == back


def test_remove_and_purge_take_the_packages_away_and_leave_the_owners_boot(nas, host_install):
    w = nas
    boot_world = tree(w.path("/boot"))
    apt("remove", *PACKAGES)
    assert not os.path.lexists("/usr/local/orvan")
    assert not os.path.lexists("/usr/local/sbin/orvan_event")
    assert not os.path.exists("/usr/sbin/orvand")
    assert os.path.exists("/etc/nginx/sites-available/orvan-gui")  # a conffile, until purge
    assert os.path.isdir("/var/local/orvan")
    apt("purge", *PACKAGES)
    assert not os.path.lexists("/etc/nginx/sites-available/orvan-gui")
    assert not os.path.exists("/var/lib/orvand")
    assert tree(w.path("/boot")) == boot_world
    assert (tree("/boot") if os.path.isdir("/boot") else {}) == host_install["boot"]
