"""Stand-in tools: copies of stand_in.py (or a program from tools/) at the paths the daemon
calls, each told through a control file what to do, each call recorded in the journal."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
from typing import Mapping, Sequence

from testbed.common import (JOURNAL, STAND_IN_PATHS, STAND_IN_PROGRAM, TESTBED_RUN, TOOLS,
                            WRAPS_HOST_TOOL, WorldError, world_owned)


class StandIns:
    """The World's stand-in tools and their journal."""

    def _stand_in_host_path(self, world_path: str) -> pathlib.Path:
        """Where a stand-in at world_path lives on the host: in a world-owned directory,
        or, under /usr, in the layer the world's /usr overlay adds to the host's."""
        if world_owned(world_path):
            return self.path(world_path, follow=False)
        return self.dir / "usr" / pathlib.PurePosixPath(world_path).relative_to("/usr")

    def _build_stand_ins(self) -> None:
        (self.dir / "usr").mkdir()
        (self.root / TESTBED_RUN.lstrip("/") / "stand-ins").mkdir(parents=True)
        program = STAND_IN_PROGRAM.read_bytes()
        recorder = self.dir / "stand-in"
        recorder.write_bytes(program)
        recorder.chmod(0o755)
        (self.dir / "lib").mkdir()
        (self.dir / "lib" / "stand_in.py").write_bytes(program)
        for tool, spec in self.stand_ins.items():
            if spec is None:
                if tool in STAND_IN_PATHS:  # a copy of the host's /etc may have it
                    self._stand_in_host_path(STAND_IN_PATHS[tool]).unlink(missing_ok=True)
                continue
            target = self._stand_in_host_path(spec["path"])
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes((TOOLS / spec["program"]).read_bytes() if spec["program"]
                               else program)
            target.chmod(spec["mode"])
            if tool in WRAPS_HOST_TOOL and os.path.isfile(spec["path"]):
                (self.dir / "lib" / "host").mkdir(exist_ok=True)
                shutil.copy(spec["path"], self.dir / "lib" / "host" / tool)
            if spec["control"]:
                self._write_control(tool, spec["control"])

    def _write_control(self, tool: str, control: Mapping) -> None:
        path = self.path(f"{TESTBED_RUN}/stand-ins/{tool}.json")
        tmp = path.with_name(path.name + ".new")
        tmp.write_text(json.dumps(control))
        tmp.rename(path)  # a call in progress reads the old control or the new, whole

    def set_stand_in(self, tool: str, exit: int = 0, stdout: str = "", stderr: str = "",
                     files: Mapping[str, str] | None = None, pause: float = 0,
                     verbs: Sequence[str] | None = None) -> None:
        """From now on the installed stand-in tool prints stdout and stderr, writes files
        (world path -> content) and exits with exit. With a pause it is slow: it waits
        that many seconds before each line of stdout (sent as soon as it is printed) and
        once more before it exits; it has recorded its call in the journal before. With
        verbs (zpool and zfs only), just the calls whose first argument is one of them do
        so; the others reach the world's ZFS as before."""
        if self.dir is None or self.stand_ins.get(tool) is None:
            raise WorldError(f"stand-in {tool} is not installed in {self!r}")
        control = {"exit": exit, "stdout": stdout, "stderr": stderr,
                   "files": dict(files or {}), "pause": pause}
        if verbs is not None:
            # only the ZFS adapter passes the other calls on; a plain stand-in has no others
            if tool not in ("zpool", "zfs"):
                raise WorldError(f"stand-in {tool} takes no verbs: it has no calls to pass on")
            control["verbs"] = list(verbs)
        self._write_control(tool, control)

    def clear_stand_in(self, tool: str) -> None:
        """The stand-in tool behaves again as it was installed."""
        spec = self.stand_ins.get(tool) if self.dir is not None else None
        if spec is None:
            raise WorldError(f"stand-in {tool} is not installed in {self!r}")
        if spec["control"]:
            self._write_control(tool, spec["control"])
        else:
            self.path(f"{TESTBED_RUN}/stand-ins/{tool}.json").unlink(missing_ok=True)

    def journal(self, tool: str | None = None) -> list[dict]:
        """The stand-ins' calls so far, in order, each {"seq", "tool", "argv",
        "orvand_pid"}: argv as called, argv[0] the path; orvand_pid the world's pid of the
        calling orvand process (compare daemon_world_pid()), or None. With tool, its calls."""
        if self.dir is None:
            return []
        try:
            lines = self.path(JOURNAL).read_text(errors="surrogateescape").splitlines()
        except FileNotFoundError:
            return []
        entries = [json.loads(line) for line in lines]
        return [e for e in entries if tool is None or e["tool"] == tool]
