"""Fixtures for the chaos campaign: the real orvand in fresh test bed worlds (see
testbed/fixtures.py)."""

import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from testbed.fixtures import *  # noqa: E402,F401,F403
