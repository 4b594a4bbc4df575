"""Actions a client posts: the CSRF guard, the cmd action with its output in the page,
the dump action and the debug command, as a user of the daemon's socket sees them."""

import pytest

from helpers import dumped_vars, post

pytestmark = pytest.mark.asan

INFO, ERR, DEBUG = 6, 3, 7
FORM = "application/x-www-form-urlencoded"


class daemon_log:
    """The daemon's log lines from the moment this was made."""

    def __init__(self, world):
        self.world = world
        self.start = len(world.log("orvand"))

    def texts(self, priority=None):
        return [t for p, t in self.world.log("orvand")[self.start:]
                if priority is None or p == priority]


def test_a_list_without_the_right_token_stores_nothing_and_runs_nothing(world):
    log = daemon_log(world)
    status, _, _ = post(world, note="kept", debug="all", token=False, expect=None)
    assert status == "HTTP/1.1 500 Internal Server Error"
    assert "error: debug: missing csrf_token" in log.texts(INFO)
    assert not any(t.startswith("init_debugging") for t in log.texts())

    status, _, _ = post(world, other="also", debug="all", csrf_token="F00", token=False, expect=None)
    assert status == "HTTP/1.1 500 Internal Server Error"
    assert "error: debug: wrong csrf_token" in log.texts(INFO)
    assert not any(t.startswith("init_debugging") for t in log.texts())

    # no action: refused all the same
    status, _, _ = post(world, plain="x", csrf_token="F00", token=False, expect=None)
    assert status == "HTTP/1.1 500 Internal Server Error"
    assert "error: wrong csrf_token" in log.texts(INFO)
    # no action and no token: answered, nothing taken
    post(world, quiet="y", token=False)

    variables = dumped_vars(world)
    assert not {"note", "other", "plain", "quiet"} & set(variables)


def test_only_the_first_action_of_a_list_runs(world):
    log = daemon_log(world)
    status, _, _ = post(world, f"cmdStop=Stop&csrf_token={world.csrf_token()}&cmdStart=Start",
                        token=False, expect=None)
    # the array is stopped, so cmdStop refuses and the list answers 500
    assert status == "HTTP/1.1 500 Internal Server Error"
    assert "cmdStop: not started" in log.texts(INFO)
    assert not [t for t in log.texts(INFO) if t.startswith("cmdStart")]  # never ran
    variables = dumped_vars(world)
    assert "cmdStop" not in variables and "cmdStart" not in variables


def test_dump_writes_both_tables(world):
    for table, probe in (("act", "cmdStart"), ("var", "MAX_ARRAYSZ")):
        status, _, _ = post(world, dump=table, expect=None)
        assert status == "HTTP/1.1 200 OK"
        lines = world.path(f"/root/dump_{table}").read_text().splitlines()
        assert any(l.startswith(probe + "=") for l in lines), table
        assert not any(l.startswith("*** kh_size") for l in lines)
    acts = dict(l.split("=", 1) for l in world.path("/root/dump_act").read_text().splitlines())
    assert len(acts) == 53  # the 51 commands, dump and cmd
    assert len({acts[n] for n in ("cmdStart", "cmdStop", "debug")}) == 1  # one dispatcher


def test_debug_selects_functions_and_an_empty_value_turns_them_off(world):
    log = daemon_log(world)
    status, _, _ = post(world, "debug=exec_queries,put_record,update_ini", expect=None)
    assert status == "HTTP/1.1 200 OK"
    assert "init_debugging: exec_queries,put_record,update_ini" in log.texts(INFO)
    # the dispatcher rewrote the state files after the command
    assert any(t.startswith("debug: update_ini: ") for t in log.texts(DEBUG))

    log = daemon_log(world)
    post(world, colour="blue", token=False, expect=None)
    # a list without the token: one line, nothing stored
    assert log.texts(DEBUG) == ["debug: exec_queries: req (1): colour=blue",
                                "debug: exec_queries: no csrf_token: 1 fields not stored"]
    post(world, colour="blue", expect=None)
    debug = log.texts(DEBUG)
    assert debug[2].startswith("debug: exec_queries: req (2): colour=blue&csrf_token=")
    assert 'debug: exec_queries: put_var name: "colour" value: "blue"' in debug
    assert "debug: put_record: adding colour=blue\n" in debug
    post(world, colour="blue", expect=None)
    assert "debug: put_record: existing colour=blue\n" in log.texts(DEBUG)

    post(world, debug="", expect=None)
    log = daemon_log(world)
    post(world, colour="red", token=False, expect=None)
    post(world, dump="var", expect=None)
    assert log.texts(DEBUG) == []
