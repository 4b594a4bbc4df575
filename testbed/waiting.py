"""Waiting: the one way the test bed and its tests wait for something to become true."""

from __future__ import annotations

import time
from typing import Callable, TypeVar

T = TypeVar("T")


class WaitTimeout(AssertionError):
    """What was waited for did not happen in time. An AssertionError, so a test that waits
    fails as a test does, with the message saying what it waited for."""


def until(predicate: Callable[[], T], timeout: float, what: str | Callable[[], str],
          interval: float = 0.02) -> T:
    """Calls predicate until it returns something true, and returns that; raises
    WaitTimeout after timeout seconds. what says what was awaited ("orvand to exit"); a
    callable is asked only on a timeout, so it may describe the state it ended in. The
    predicate is always asked once more after the time is up, so a slow machine that
    paused the waiter does not fail a wait whose condition did come true."""
    deadline = time.monotonic() + timeout
    while True:
        late = time.monotonic() >= deadline
        result = predicate()
        if result:
            return result
        if late:
            text = what() if callable(what) else what
            raise WaitTimeout(f"gave up after {timeout} s waiting for {text}")
        time.sleep(max(0.0, min(interval, deadline - time.monotonic())))
