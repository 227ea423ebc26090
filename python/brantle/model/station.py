"""A station: where it is, its site and path parameters, and the seed of its noise.

A station's record depends on nothing but its inputs and its seed, so seeds are derived from
names, never from positions in a list: :func:`derive_station_seed` gives a station without a
seed of its own one from the scenario seed and its name, and :func:`derive_realisation_seed`
gives each further realisation of a station one from the station's seed.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass

__all__ = ["DEFAULT_VS30_M_S", "MAX_SEED", "Station", "VS30_RANGE_M_S", "derive_realisation_seed", "derive_station_seed"]

MAX_SEED = 2**64 - 1
#: Vs30 of a station that gives none, m/s (rock).
DEFAULT_VS30_M_S = 760.0
#: The Vs30 a site can have, m/s: from the softest soils (peat and soft clay, near 50 m/s) to
#: unweathered hard rock (near 3500 m/s), with a margin. Outside it a value is a typing or unit
#: mistake; inside it, values outside a ground-motion model's own range are flagged in the
#: validation, not refused.
VS30_RANGE_M_S = (50.0, 5000.0)


@dataclass(frozen=True)
class Station:
    name: str
    latitude_deg: float
    longitude_deg: float
    kappa_s: float
    q_frequency_exponent: float
    seed: int
    vs30_m_s: float = DEFAULT_VS30_M_S  # for the comparison with ground-motion models; no effect on records


def _seed_of(message: bytes) -> int:
    """A 64-bit seed from bytes: the BLAKE2b hash with an 8-byte digest, read as a
    little-endian unsigned integer."""
    return int.from_bytes(hashlib.blake2b(message, digest_size=8).digest(), "little")


def derive_station_seed(scenario_seed: int, name: str) -> int:
    """The seed of a station that has none of its own: the BLAKE2b hash with an 8-byte digest
    (``hashlib.blake2b(..., digest_size=8)``) of the scenario seed (8 bytes, little-endian)
    followed by the station name in UTF-8, read as a little-endian unsigned integer. It depends
    on nothing else, so station lists can be edited freely."""
    if not 0 <= scenario_seed <= MAX_SEED:
        raise ValueError(f"scenario_seed must be an integer from 0 to {MAX_SEED}; got {scenario_seed}")
    return _seed_of(scenario_seed.to_bytes(8, "little") + name.encode("utf-8"))


def derive_realisation_seed(station_seed: int, realisation: int) -> int:
    """The seed of realisation ``realisation`` of a station whose seed (its own or derived) is
    ``station_seed``: realisation 0 is the station seed itself, so a run of one realisation is
    the run of one record per station; realisation r > 0 takes the BLAKE2b hash with an 8-byte
    digest of the station seed (8 bytes, little-endian), the ASCII text ``realisation`` and r
    (8 bytes, little-endian), read as a little-endian unsigned integer. It depends on nothing
    else, so adding realisations or stations never changes an existing record."""
    if not 0 <= station_seed <= MAX_SEED:
        raise ValueError(f"station_seed must be an integer from 0 to {MAX_SEED}; got {station_seed}")
    if not 0 <= realisation <= MAX_SEED:
        raise ValueError(f"realisation must be an integer from 0 to {MAX_SEED}; got {realisation}")
    if realisation == 0:
        return station_seed
    return _seed_of(station_seed.to_bytes(8, "little") + b"realisation" + realisation.to_bytes(8, "little"))
