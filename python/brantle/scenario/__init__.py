"""Scenario files: one earthquake, the crust and the stations, in a form a user can edit; this
package reads and checks them (:mod:`.loader`), writes them (:mod:`.writer`) and starts new
ones from a source and a station layout (:mod:`.starter`).

A scenario is a TOML file with tables named after the brantle classes, and CSV or NumPy
``.npy`` files beside it for everything that is a table of numbers:

``[source]``, ``[path]``, ``[site]``, ``[record]``
    The keyword arguments of :class:`SourceParameters`, :class:`PathParameters`,
    :class:`SiteParameters` and :class:`RecordParameters`, under the same names.
``[velocity_model]``
    ``vs_moho_km_s`` and either ``file`` (a CSV with the header ``thickness_km, vp_km_s,
    vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s`` and one line per layer from
    the surface down) or the six columns inline as TOML arrays under those names.
``[[segments]]``
    One table per fault segment, in order: an optional ``name``, the ten scalar arguments of
    :class:`FaultSegment`, and its four grids ``slip`` (cm), ``rise_time_s``,
    ``rupture_time_s`` and ``stress_drop_bars``, each the name of a CSV or ``.npy`` file
    holding one row per subfault down dip (the top edge first) and one column per subfault
    along strike. Any grid but ``slip`` may instead be one number used for every subfault.
``[source_model]``
    Instead of ``[[segments]]``: ``file``, an FSP or SRF slip-model file whose segments are
    read in the scenario's crust, with optional ``stress_drop_bars`` and
    ``rupture_velocity_fraction`` for what the file lacks.
``[event]`` (optional)
    ``origin_time`` (ISO 8601, UTC), ``name`` and the hypocentre ``latitude_deg``,
    ``longitude_deg``, ``depth_km``: metadata of the output files, outside the content hash.
``[stations]``
    ``file``: a CSV with the columns ``name``, ``latitude_deg``, ``longitude_deg`` and
    optionally ``kappa_s``, ``q_frequency_exponent``, ``seed`` and ``vs30_m_s`` (for the
    comparison with ground-motion models only; 760 m/s when left out); ``kappa_s`` and
    ``q_frequency_exponent`` in the table are the defaults for stations that leave them empty.
``realisations`` (top level)
    Records per station (default 1), each from its own seed: :func:`derive_realisation_seed`
    of the station's seed and the realisation number (:mod:`brantle.model`); realisation 0 is the station's seed.
``seed`` (top level)
    The scenario seed, an integer from 0 to 2**64 - 1. A station without a seed of its own
    gets :func:`derive_station_seed` of it and the station's name, so adding or removing
    stations never changes another station's record.

File names are relative to the scenario file; ``load_scenario(path, stations=CSV)`` reads
the stations from another CSV file instead (relative to the working directory), with the
defaults and the seed of the scenario. In CSV files, blank lines and lines starting
with ``#`` are ignored.

:func:`load_scenario` reads and checks everything and returns a :class:`Scenario`: plain,
picklable Python data (:mod:`brantle.model`). Nothing of the extension module is made until
:func:`brantle.build`.
Every problem is reported as a :class:`ScenarioError` naming the file, the key or line, and
what was expected; a scenario is only returned whole. A hypocentre off every segment is a
problem, and so is a seismic moment giving Mw outside 3 to 9.5 unless ``force=True``.
"""

from .loader import example_scenario_path, load_example, load_scenario
from .starter import StationLayout, new_scenario

__all__ = ["StationLayout", "example_scenario_path", "load_example", "load_scenario", "new_scenario"]
