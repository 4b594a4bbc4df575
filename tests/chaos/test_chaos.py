"""The suite's short campaign: two seeds of owner actions mixed with faults, every invariant
checked after every step (tests/chaos/campaign.py runs long ones by hand)."""

import pytest

import sys, pathlib
sys.path.insert(0, str(pathlib.Path(__file__).parent))
from campaign import Campaign, make_world
from testbed.fixtures import skip_without_worlds

pytestmark = pytest.mark.chaos


@pytest.mark.parametrize("seed", [11, 29])
def test_a_short_campaign_holds_every_invariant(orvand_binary, request, seed):
    skip_without_worlds()
    c = Campaign(make_world(), seed)
    request.node.orvan_worlds = c.worlds  # their logs beside a failure
    try:
        c.run(25)
        assert c.files_checked > 0
        print(f"seed {seed}: {dict(sorted(c.counts.items()))}, {c.files_checked} file checks")
    finally:
        for w in c.worlds:
            w.stop()
