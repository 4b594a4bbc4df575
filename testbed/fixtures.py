"""The pytest fixtures of every suite that runs the real orvand in test bed worlds: the
system tests (tests/system) and the test bed's own tests (testbed/tests, testbed/mdsim/tests).
A suite's conftest.py imports them all (`from testbed.fixtures import *`), the markers that
choose the passes of scripts/test with them; only tests import this module, which is why it
alone of the test bed uses pytest.

A module whose tests follow one another on one world gets it from world_fixture(); a test
that needs worlds of its own asks make_world or world. Either way the skip, the teardown and
the system log shown beside a failure are here, once."""

import pathlib

import pytest

from testbed import world as testbed

__all__ = ["orvand_binary", "world_host", "host_cryptsetup", "make_world", "probe", "world",
           "pytest_configure", "pytest_runtest_makereport"]

CRYPTSETUP = "/usr/sbin/cryptsetup"

# The markers a test module names in its pytestmark, and the one place they are declared.
# scripts/test picks its passes by them, so a new file runs wherever its markers say; a
# file with neither array nor pools runs in the release build's third part.
MARKERS = {
    "array": "the array's worlds: the release build's first part (scripts/test)",
    "pools": "the pools' worlds: the release build's second part (scripts/test)",
    "asan": "runs a second time against the sanitized daemon, probe, mdsim and tierfs of "
            "build/asan (scripts/test's ASan pass)",
    "browser": "drives the web GUI in headless Chromium (pytest -m browser runs them as one "
               "group, -m 'not browser' leaves them out)",
    "chaos": "the seeded campaign of owner actions and faults (tests/chaos); its short run "
             "is in the release build's third part",
    "install": "installs the Debian packages on this machine and removes them again (in the "
               "release build's third part only; pytest -m install runs them alone)",
}


def pytest_configure(config):
    for name, text in MARKERS.items():
        config.addinivalue_line("markers", f"{name}: {text}")


def skip_without_worlds():
    """Skips the test when this machine cannot run worlds, saying what it lacks."""
    reason = testbed.unavailable()
    if reason:
        pytest.skip(f"this machine cannot run a test bed world: {reason}")


@pytest.fixture(scope="session")
def orvand_binary() -> pathlib.Path:
    """The built daemon: $ORVAND_BUILD/orvand, by default build/release/orvand."""
    path = testbed.default_orvand()
    if not path.is_file():
        pytest.skip(f"orvand is missing: there is no {path} (build it with "
                    "cmake -S . -B build/release && cmake --build build/release, "
                    "or point ORVAND_BUILD at a build directory)")
    return path


@pytest.fixture
def world_host():
    """Skips the test when this machine cannot run worlds, saying what it lacks."""
    skip_without_worlds()


@pytest.fixture
def host_cryptsetup():
    """Skips the test when the host has no cryptsetup for the test bed's stand-in to run."""
    if not pathlib.Path(CRYPTSETUP).is_file():
        pytest.skip(f"the host has no {CRYPTSETUP} for the test bed to run "
                    "(Debian package cryptsetup-bin; scripts/setup installs it)")


@pytest.fixture
def make_world(request, world_host):
    """make_world(daemon=True, timeout=10, **World arguments) -> a started World,
    torn down after the test. With daemon=True it runs the built orvand."""
    worlds = []

    def make(daemon=True, timeout=10, **kw):
        if daemon and "orvand" not in kw:
            kw["orvand"] = request.getfixturevalue("orvand_binary")
        w = testbed.World(**kw)
        worlds.append(w)
        request.node.orvan_worlds = worlds
        w.start(daemon=daemon, timeout=timeout)
        return w

    yield make
    for w in worlds:
        w.stop()


@pytest.fixture
def probe(orvand_binary):
    """probe(world, *args) -> stdout lines of the test probe run inside the world."""
    path = orvand_binary.parent / "tests" / "probe" / "orvan_probe"
    if not path.is_file():
        pytest.skip(f"the probe is missing: there is no {path}")

    def run(w, *args):
        target = w.path("/usr/local/libexec/orvan_probe")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(path.read_bytes())
        target.chmod(0o755)
        return w.run(["/usr/local/libexec/orvan_probe", *args], check=True).stdout.splitlines()

    return run


@pytest.fixture
def world(make_world):
    """A fresh world running the built orvand."""
    return make_world()


def world_fixture(machine=None, *, prepare=None, daemon=True, timeout=60, **world_kw):
    """A module-scoped fixture: one world that every test of the module shares, its cases
    following one another as a user's session would. Assign it to the name the tests use:

        w = world_fixture(NAS, stand_ins=CRONSYNC, prepare=start_the_array)

    The world runs the built orvand on `machine` (a machine file or description; World's
    other arguments in world_kw, where a function stands for what it makes of the built
    daemon's path, as clock_seeds does) and is torn down after the module's last test,
    whatever happened. prepare(w) runs once it has started: what every test expects (disks
    assigned, the array started, users added). With daemon=False the world starts without
    orvand, so prepare can set its disks up first and then start the daemon itself."""

    @pytest.fixture(scope="module")
    def module_world(orvand_binary):
        skip_without_worlds()
        kw = {k: v(orvand_binary) if callable(v) else v for k, v in world_kw.items()}
        w = testbed.World(orvand=orvand_binary, machine=machine, **kw)
        try:
            w.start(daemon=daemon, timeout=timeout)
            if prepare:
                prepare(w)
            yield w
        finally:
            w.stop()

    return module_world


def worlds_of(item):
    """The worlds a test used: those make_world made for it and any world among its fixtures'
    values (a module's shared world too)."""
    worlds = list(getattr(item, "orvan_worlds", []))
    for value in getattr(item, "funcargs", {}).values():
        for v in value if isinstance(value, tuple) else (value,):
            if isinstance(v, testbed.World) and all(v is not seen for seen in worlds):
                worlds.append(v)
    return worlds


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A failing test shows the system log of each of its worlds.
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.failed:
        for w in worlds_of(item):
            lines = w.log_lines()
            report.sections.append((f"system log of world {w.id}",
                                    "\n".join(lines) if lines else "(empty)"))
