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
    w = make_world()
    request.node.orvan_worlds = [w]  # its log beside a failure
    try:
        c = Campaign(w, seed)
        c.run(25)
        assert c.files_checked > 0
    finally:
        w.stop()
