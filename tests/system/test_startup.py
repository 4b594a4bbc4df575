"""Start-up as a user of the machine sees it: the banner, the boot hooks before the daemon
goes to the background, safe mode, unclean shutdowns, the settings files written back, the
web server's scripts, and the boot device."""


import os
import signal
import subprocess

import pytest

from helpers import STATE, state, until, variables
from testbed.world import WorldError

INFO = 6
VERSION = "6.12.0"

STARTUP_HOOK = "#!/bin/bash\nlogger -p user.info -t startup-hook \"hook ran as $0\"\n"


def journal_tools(world):
    return [e["tool"] for e in world.journal()]


def test_banner_hooks_and_the_detach(make_world):
    w = make_world(seeds={"/boot/config/startup": STARTUP_HOOK})
    texts = w.log_texts(INFO, ident="orvand")
    assert texts[0] == f"Zarvo(tm) System Management Utility version {VERSION}"
    assert texts[1].startswith("Copyright")
    # the user's hook ran through bash, logged as a command
    assert any(t.startswith("shcmd (") and t.endswith("): /usr/bin/bash /boot/config/startup")
               for t in texts)
    assert "hook ran as /boot/config/startup" in w.log_texts(INFO, ident="startup-hook")
    assert w.path("/tmp/orvan/dev").is_dir() and w.path("/tmp/orvan/mnt").is_dir()

    daemon = w.daemon_world_pid()
    by_tool = {e["tool"]: e for e in w.journal()}
    modprobe = [e["argv"][1:] for e in w.journal("modprobe")]
    # The boot preparation and the access script ran in the foreground process, before
    # the detach; the web server's scripts ran in the daemon that stayed.
    for tool in ("bootprep", "apply_access"):
        assert by_tool[tool]["orvand_pid"] not in (None, daemon), tool
    for tool in ("modprobe", "rmmod", "rc.php-fpm", "rc.nginx"):
        assert by_tool[tool]["orvand_pid"] == daemon, tool
    # zfs first; the md driver is unloaded, then loaded by the first status refresh
    assert modprobe == [["zfs"], ["md-mod", "super=/boot/config/super.dat"]]
    assert [e["argv"][1:] for e in w.journal("rmmod")][0] == ["md-mod"]
    assert by_tool["rc.php-fpm"]["argv"][1:] == ["start"]
    assert by_tool["rc.nginx"]["argv"][1:] == ["start"]
    order = journal_tools(w)
    assert order.index("bootprep") < order.index("apply_access") < order.index("rc.nginx")


@pytest.mark.parametrize("cmdline, marker, expected", [
    ("BOOT_IMAGE=/bzimage initrd=/bzroot", False, "no"),
    ("BOOT_IMAGE=/bzimage zarvosafemode initrd=/bzroot", False, "yes"),
    ("BOOT_IMAGE=/bzimage notzarvosafemode", False, "no"),
    ("BOOT_IMAGE=/bzimage initrd=/bzroot", True, "yes"),
])
def test_safe_mode(make_world, cmdline, marker, expected):
    seeds = {"/boot/zarvosafemode": ""} if marker else {}
    w = make_world(cmdline=cmdline, seeds=seeds)
    assert state(w, "var.ini")["safeMode"] == expected
    assert not w.path("/boot/zarvosafemode").exists()  # one boot only
    assert ("safe mode indicated" in w.log_texts(INFO, ident="orvand")) == marker


@pytest.mark.parametrize("forcesync", [True, False])
def test_unclean_shutdown(make_world, forcesync):
    w = make_world(seeds={"/boot/config/forcesync": ""} if forcesync else {})
    assert state(w, "var.ini")["sbClean"] == ("no" if forcesync else "yes")
    assert ("unclean shutdown detected" in w.log_texts(INFO, ident="orvand")) == forcesync


def test_ident_settings_are_written_back_normalised(make_world):
    w = make_world(seeds={"/boot/config/ident.cfg":
                          "# written by hand\n"
                          "NAME=\"My Tower\" # the server's name\n"
                          "timeZone=Europe/Berlin\r\n"
                          "UNKNOWN=\"dropped\"\n"
                          "broken line\n"
                          "PORT=\"8080\n"})
    text = w.path("/boot/config/ident.cfg").read_bytes().decode()
    lines = text.split("\r\n")
    assert lines[0] == "# Generated settings:"
    assert lines[1:4] == ['NAME="My Tower"', 'timeZone="Europe/Berlin"', 'COMMENT=""']
    assert 'PORT="8080"' in lines and 'START_PAGE="Main"' in lines
    assert "UNKNOWN" not in text and "\n" not in text.replace("\r\n", "")
    assert len(lines) == 1 + 35 + 1  # header, every key, the empty rest after the last CR LF
    assert not w.path("/boot/config/ident.cfg.new").exists()
    var = state(w, "var.ini")
    assert (var["NAME"], var["timeZone"], var["PORT"]) == ("My Tower", "Europe/Berlin", "8080")
    assert [e["argv"] for e in w.journal("apply_access")] == [
        ["/usr/local/orvan/webGui/scripts/apply_access"]]


@pytest.mark.parametrize("mode, runs", [(None, False), (0o644, False), (0o755, True)])
def test_optional_web_scripts_run_only_when_executable(make_world, mode, runs):
    spec = None if mode is None else {"mode": mode}
    w = make_world(stand_ins={"rc.zarvo-api": spec, "rc.bootvol_backup": spec})
    assert [e["argv"][1:] for e in w.journal("rc.zarvo-api")] == ([["install"]] if runs else [])
    assert [e["argv"][1:] for e in w.journal("rc.bootvol_backup")] == ([["start"]] if runs else [])
    if runs:
        order = journal_tools(w)
        assert order.index("rc.php-fpm") < order.index("rc.zarvo-api") < order.index("rc.nginx") \
            < order.index("rc.bootvol_backup")


def test_nginx_ini_keys_become_variables(make_world, probe):
    w = make_world()
    w.path(f"{STATE}/nginx.ini").write_text(
        'NGINX_LANNAME="tower.local"\nNGINX_CERTPATH="/boot/config/ssl/certs/tower.pem"\n')
    found = variables(probe(w, "signal_nginx", "reload"))
    assert found["NGINX_LANNAME"] == "tower.local"
    assert found["NGINX_CERTPATH"] == "/boot/config/ssl/certs/tower.pem"
    assert [e["argv"][1:] for e in w.journal("rc.nginx")][-1] == ["reload"]


def test_boot_device_is_found_by_its_label(world, probe):
    assert "boot device: sda (Cruzer_Fit)" in world.log_texts(INFO, ident="orvand")
    found = variables(probe(world, "boot_device"))
    assert (found["flashDevice"], found["flashProduct"]) == ("sda", "Cruzer_Fit")


def test_without_a_boot_device_start_up_stops(make_world):
    w = make_world(daemon=False, machine={"disks": []})
    with pytest.raises(WorldError):
        w.start_daemon()
    assert "no boot device: no disk has partition 1 mounted at /boot or labelled ZARVO" \
        in w.log_texts(INFO, ident="orvand")
    assert w.daemon_pids() == []


def test_a_version_file_without_version_stops_start_up(make_world):
    w = make_world(daemon=False, seeds={"/etc/zarvo-version": 'release="6.12.0"\n'})
    with pytest.raises(WorldError):
        w.start_daemon()
    fatal = [t for t in w.log_texts(INFO, ident="orvand") if t.endswith("version not found")]
    assert len(fatal) == 1 and fatal[0].startswith("content_init ")
    assert w.daemon_pids() == []


def kill_daemon(w):
    """kill -9, as a crash or an out-of-memory kill ends it."""
    for pid in w.daemon_pids():
        os.kill(pid, signal.SIGKILL)
    until(lambda: not w.daemon_pids(), 10, "the killed daemon to go")


PID_FILE = "/var/run/orvand.pid"
# What a hook writes each time it runs: the marker the test counts.
COUNTING_HOOK = "#!/bin/bash\necho ran >> /boot/hook-runs\n"


def test_the_boot_work_runs_once_per_boot_and_not_at_a_restart(make_world):
    w = make_world(seeds={"/boot/config/startup": COUNTING_HOOK})
    assert w.path("/boot/hook-runs").read_text() == "ran\n"
    assert len(w.journal("bootprep")) == 1
    for _ in range(2):  # a crash, and a crash of the daemon that replaced it
        kill_daemon(w)
        mark = len(w.log_texts(INFO, ident="orvand"))
        w.start_daemon()
        log = w.log_texts(INFO, ident="orvand")[mark:]
        assert "started again in this boot: the start-up hook and bootprep ran already: " \
               "skipped" in log, log
        assert w.path("/boot/hook-runs").read_text() == "ran\n"
        assert len(w.journal("bootprep")) == 1
        assert w.path("/tmp/orvan/dev").is_dir()
    # A new boot: the world has no reboot, but /run is memory and comes back empty of the
    # daemon's files; the boot volume keeps the hook.
    kill_daemon(w)
    w.run("rm -f /run/orvand.* /var/run/orvand.*", check=True)
    w.start_daemon()
    assert w.path("/boot/hook-runs").read_text() == "ran\nran\n"
    assert len(w.journal("bootprep")) == 2


def test_a_pid_file_lock_held_by_a_user_keeps_no_daemon_from_starting(make_world):
    w = make_world()
    mode = lambda: w.run(["stat", "-c", "%a", PID_FILE], check=True).stdout.strip()  # noqa: E731
    assert mode() == "600"
    kill_daemon(w)
    # a file as an older daemon left it, readable by all; a user takes its lock and keeps it
    w.run(["chmod", "0644", PID_FILE], check=True)
    squatter = subprocess.Popen(
        w.enter_argv(f"exec setpriv --reuid=nobody --regid=nogroup --clear-groups "
                     f"flock -x {PID_FILE} sleep 300"),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        until(lambda: w.run(["flock", "-n", PID_FILE, "true"]).returncode == 1, 10,
              "the user to hold the lock")
        mark = len(w.log_texts(INFO, ident="orvand"))
        w.start_daemon()
        log = w.log_texts(INFO, ident="orvand")[mark:]
        assert not [t for t in log if t.startswith("already running")], log
        assert [t for t in log if t.startswith(f"{PID_FILE}: locked by a process that is not "
                                               "a running orvand")], log
        assert mode() == "600"
        assert w.path(PID_FILE).read_text() == f"{w.daemon_world_pid()}\n"
        # the daemon that runs is still the only one
        r = w.run("/usr/local/sbin/orvand")
        assert (r.returncode, r.stderr) == \
            (1, f"orvand: already running (pid {w.daemon_world_pid()})\n"), r
    finally:
        os.killpg(squatter.pid, signal.SIGKILL)
        squatter.wait()
