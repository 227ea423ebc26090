"""How long a test waits for a subprocess, a cluster or a file: generous limits meant only to
stop a hung test, scaled by BRANTLE_TEST_TIMEOUT_FACTOR, which scripts/sanitize.sh sets for
the sanitizers' slowdown (a busy machine slows things further)."""

from __future__ import annotations

import os

FACTOR = float(os.environ.get("BRANTLE_TEST_TIMEOUT_FACTOR", "1"))


def timeout_s(seconds: float) -> float:
    """``seconds`` as meant on an unloaded machine without sanitizers, scaled."""
    return seconds * FACTOR
