"""A plausible rupture for a magnitude, a mechanism and a hypocentre, drawn from a seed.

- Size: the median length and width of Thingbaijam et al. (2017) for the mechanism
  (:mod:`brantle.sources.scaling`). A fault wider than the seismogenic layer (the surface down
  to the Moho, or ``max_depth_km``) is narrowed to fit and lengthened to keep its area.
- Grid: square subfaults of a round size giving about 200 of them (at most the layer's height
  down dip, so one row fits in it), unless ``subfault_km`` is given.
- Placement: the hypocentre stays where it is given and the fault is placed around it, the
  hypocentre's relative position along strike and down dip drawn from the statistics of Mai,
  Spudich and Boatwright (2005) (:mod:`brantle.sources.hypocentre_position`), unless that would
  put the top edge above the surface or the bottom edge below the seismogenic depth, in which
  case the fault slides up or down dip around it. The segment is then laid out in the engine's
  frame (a flat frame about the middle of its top edge) with the hypocentre where it was given.
- Slip: a von Kármán random field with the correlation lengths and Hurst exponent of Mai and
  Beroza (2002), synthesised with the model's amplitude spectrum and random phases
  (:mod:`brantle.sources.random_field`); tapered over the outer fifth of the fault at every
  buried edge (a top edge at the surface keeps its slip); then mapped, rank for rank, onto the
  truncated exponential distribution of Thingbaijam and Mai (2016) with Dmax/Dmean = 3, the
  middle of the 2 to 4 their compilation of published inversions spans; and scaled so that the
  moment in the scenario's crust (:mod:`brantle.sources.moment`) gives the requested Mw. The
  map keeps the field's pattern and the taper's low slip at the edges, and bounds the largest
  subfault's slip: no one-cell spike. (A log-normal field, exp(0.7 × field), has a heavy upper
  tail: its largest cell stood 4 to 8 times the mean slip.)
- Rupture times: the front from the hypocentre at ``rupture_velocity_fraction`` of the local
  shear velocity; rise times: Somerville et al. (1999) scaled by the square root of the slip
  (:mod:`brantle.sources.timing`); one stress drop everywhere.

The same arguments and seed give the same rupture (NumPy's default PCG64 generator).
``legacy=True`` gives the ruptures of the earlier generator bit for bit: the hypocentre in the
middle of the fault, and the log-normal slip field exp(0.7 × field) of a field drawn with
Gaussian spectral amplitudes.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from ..errors import SourceError
from ..geometry import plane_frame
from ..model import Hypocentre, SegmentData, VelocityModelData
from .assemble import DEFAULT_RUPTURE_VELOCITY_FRACTION, DEFAULT_STRESS_DROP_BARS, Plane, assemble
from .hypocentre_position import relative_hypocentre
from .limits import DEPTH_KM, LATITUDE, LONGITUDE, angle, size_km
from .moment import moment_dyn_cm, moment_magnitude, total_moment_dyn_cm
from .random_field import correlation_lengths_km, random_phase_field, truncated_exponential_ranks, von_karman_field
from .scaling import fault_size_km, mechanism_of_rake
from .source_model import SourceModel, hypocentre_of

__all__ = ["generate_rupture"]

_TARGET_SUBFAULTS = 200
_NICE_SIZES_KM = (0.1, 0.2, 0.25, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 7.5, 10.0, 15.0, 20.0)
_LOG_SLIP_SIGMA = 0.7
_TAPER_FRACTION = 0.2
_MAX_SUBFAULTS = 100_000
#: How far, as a fraction of the subfault size, the point a generated segment's hypocentre
#: coordinates name may lie from the given hypocentre before the segment is moved onto it. The
#: rupture starts at the given point and its times are computed over the subfault grid, so a
#: miss of a twentieth of a subfault changes nothing the records carry; ruptures within it (tens
#: of metres at Mw 7-8.5 in mid latitudes) stay as they were drawn.
_HYPOCENTRE_DRIFT_SUBFAULTS = 0.05
#: How near (km) a moved segment's hypocentre lands on the given one: 10 m, about the 0.0001
#: degree the hypocentre is shown to, above the half metre to which the engine's
#: single-precision degrees place a point.
_HYPOCENTRE_PLACED_KM = 0.01
#: Largest over mean slip of a generated rupture: the middle of the 2 to 4 of published
#: inversions (Thingbaijam and Mai 2016).
SLIP_MAX_OVER_MEAN = 3.0


def _subfault_km(length_km: float, width_km: float, layer_height_km: float) -> float:
    """The round size giving about 200 subfaults; never taller than the layer down dip, where one
    row would reach below the seismogenic depth (a long fault in a thin crust)."""
    ideal = math.sqrt(length_km * width_km / _TARGET_SUBFAULTS)
    size = min(_NICE_SIZES_KM, key=lambda s: abs(math.log(s / ideal)))
    if size <= layer_height_km:
        return size
    return max((s for s in _NICE_SIZES_KM if s <= layer_height_km), default=layer_height_km)


def _seismogenic_depth_km(model: VelocityModelData) -> float:
    moho = model.moho_depth_km()
    return moho if moho is not None else float(np.sum(model.thickness_km, dtype=np.float64))


def _edge_taper(count: int, size_km: float, buried_start: bool, buried_end: bool) -> np.ndarray:
    """Cosine-squared taper at cell centres over the outer fifth of a side, at buried ends only.
    It never reaches zero at a centre, so the slip stays positive."""
    centre = (np.arange(count) + 0.5) * size_km
    span = count * size_km
    reach = _TAPER_FRACTION * span
    taper = np.ones(count)
    for buried, distance in ((buried_start, centre), (buried_end, span - centre)):
        if buried and reach > 0:
            near = distance < reach
            taper[near] *= np.sin(0.5 * np.pi * distance[near] / reach) ** 2
    return taper


#: The magnitudes a rupture can be drawn for at all, --force or not: far beyond them the fault's
#: length and width overflow a float or come out 0 (a division by zero).
MAGNITUDE_LIMITS = (-20.0, 20.0)


def _check_values(magnitude: float, strike_deg: float, rake_deg: float, hypocentre: Hypocentre) -> None:
    """Refuse what no earthquake has, before a rupture is drawn: a magnitude that is not a
    number, a strike or rake beyond a turn, a hypocentre off the globe."""
    if not math.isfinite(magnitude):
        raise SourceError(f"magnitude: expected a finite moment magnitude, got {magnitude:g}")
    low, high = MAGNITUDE_LIMITS
    if not low <= magnitude <= high:  # the scaling relations' fault sizes overflow or vanish out there
        raise SourceError(f"magnitude: expected a moment magnitude from {low:g} to {high:g} (3 to 9.5 without "
                          f"--force), got {magnitude:g}")
    checks = [("strike", strike_deg, angle("strike")), ("rake", rake_deg, angle("rake")),
              ("hypocentre latitude", hypocentre.latitude_deg, LATITUDE),
              ("hypocentre longitude", hypocentre.longitude_deg, LONGITUDE)]
    for what, value, (low, high, expected) in checks:
        if not low <= value <= high:
            raise SourceError(f"{what}: expected {expected}, got {value:g}")


def _check_options(subfault_km: float | None, max_depth_km: float | None) -> None:
    """Refuse a subfault size or a seismogenic depth that a scenario cannot hold: a size of 0
    divided by zero, a negative one made a fault of negative size, NaN failed to round, and an
    infinite depth overflowed."""
    size_low, size_high, size_expected = size_km("size")
    for what, value, low, high, expected in (
            ("subfault size", subfault_km, size_low, size_high, size_expected),
            ("max_depth_km", max_depth_km, 0.0, DEPTH_KM[1], f"a depth above 0 and at most {DEPTH_KM[1]:g} km")):
        if value is not None and not low < value <= high:
            raise SourceError(f"{what}: expected {expected}, got {value!r}")


def _check_off_the_poles(frame, hyp_along_km: float, hyp_down_km: float, length_km: float, width_km: float) -> None:
    """Refuse a fault that would reach past a pole, or lie so near one that the flat frame the
    engine lays it out in has no scale there (its kilometres per degree come from a degree to
    either side of the hypocentre)."""
    if not (np.isfinite(frame.km_per_deg_north) and np.isfinite(frame.km_per_deg_east)):
        raise SourceError(f"hypocentre latitude: at {float(frame.origin_lat_deg):g} degrees a fault cannot be laid "
                          "out, so near the pole; expected a hypocentre farther from it")
    along = np.array([0.0, length_km, length_km, 0.0]) - hyp_along_km
    down = np.array([0.0, 0.0, width_km, width_km]) - hyp_down_km
    _, latitude, _ = frame.point(along, down)
    if not (np.isfinite(latitude).all() and np.abs(latitude).max() < 90.0):
        raise SourceError(f"hypocentre latitude: a {length_km:.3g} km x {width_km:.3g} km fault around it reaches "
                          "past the pole; expected a hypocentre farther from it")


def _onto_hypocentre(segment: SegmentData, along_km: float, down_dip_km: float,
                     hypocentre: Hypocentre) -> SegmentData:
    """``segment`` moved so that the point ``along_km`` along strike and ``down_dip_km`` down dip
    on it, as the engine lays the segment out (a flat frame about the middle of its top edge), is
    ``hypocentre``. The segment was placed in a flat frame about the hypocentre; the two frames
    differ by the Earth's curvature, which on a long fault left the hypocentre the scenario names
    (the event's, and the one distances are measured from) a kilometre from where the rupture
    starts at Mw 8 (31 km at Mw 8.5 near 70° N). Within :data:`_HYPOCENTRE_DRIFT_SUBFAULTS` of a
    subfault the segment is returned as it is; beyond, it is moved to within
    :data:`_HYPOCENTRE_PLACED_KM`."""
    frame = plane_frame(hypocentre.longitude_deg, hypocentre.latitude_deg)
    given = np.array(frame.to_km(hypocentre.longitude_deg, hypocentre.latitude_deg), dtype=np.float64)
    tolerance_km = _HYPOCENTRE_DRIFT_SUBFAULTS * min(segment.subfault_length_km, segment.subfault_width_km)
    for _ in range(20):  # each step shrinks the miss by the frames' small relative difference
        named = hypocentre_of(dataclasses.replace(segment, hypocentre_along_strike_km=along_km,
                                                  hypocentre_down_dip_km=down_dip_km))
        miss = np.array(frame.to_km(named.longitude_deg, named.latitude_deg), dtype=np.float64) - given
        if math.hypot(*miss) <= tolerance_km:
            break
        tolerance_km = _HYPOCENTRE_PLACED_KM
        segment = dataclasses.replace(
            segment, longitude_deg=segment.longitude_deg - float(miss[0] / frame.km_per_deg_east),
            latitude_deg=segment.latitude_deg - float(miss[1] / frame.km_per_deg_north))
    return segment


def generate_rupture(
    magnitude: float,
    strike_deg: float,
    dip_deg: float,
    rake_deg: float,
    hypocentre: Hypocentre,
    velocity_model: VelocityModelData,
    *,
    seed: int,
    mechanism: str | None = None,
    subfault_km: float | None = None,
    max_depth_km: float | None = None,
    stress_drop_bars: float = DEFAULT_STRESS_DROP_BARS,
    rupture_velocity_fraction: float = DEFAULT_RUPTURE_VELOCITY_FRACTION,
    legacy: bool = False,
) -> SourceModel:
    """One segment of slip, rupture and rise times around ``hypocentre`` for ``magnitude`` (Mw);
    see the module's description. ``mechanism`` ('strike-slip', 'reverse', 'normal',
    'subduction') defaults to the rake's. ``legacy`` gives the earlier generator's rupture."""
    _check_values(magnitude, strike_deg, rake_deg, hypocentre)
    _check_options(subfault_km, max_depth_km)
    if not 0 < dip_deg <= 90:
        raise SourceError(f"dip: expected a dip above 0 and at most 90 degrees, got {dip_deg:g}")
    mechanism = mechanism or mechanism_of_rake(rake_deg)
    length, width = fault_size_km(magnitude, mechanism)
    bottom_km = max_depth_km if max_depth_km is not None else _seismogenic_depth_km(velocity_model)
    if not 0 < hypocentre.depth_km < bottom_km:
        raise SourceError(f"hypocentre depth: expected a depth between 0 and {bottom_km:g} km (the seismogenic "
                          f"layer, down to the Moho), got {hypocentre.depth_km:g} km")
    sin_dip = math.sin(math.radians(dip_deg))
    if width * sin_dip > bottom_km:  # keep the area, fit the layer
        length, width = length * width / (bottom_km / sin_dip), bottom_km / sin_dip
    layer_height_km = bottom_km / sin_dip  # the seismogenic layer, measured down dip
    if subfault_km is not None and subfault_km > layer_height_km * (1 + 1e-9):
        raise SourceError(f"subfault size: a {subfault_km:g} km subfault dipping {dip_deg:g} degrees reaches "
                          f"{subfault_km * sin_dip:.3g} km down, below the seismogenic layer's {bottom_km:g} km; "
                          f"expected at most {layer_height_km:.4g} km")
    size = subfault_km if subfault_km is not None else _subfault_km(length, width, layer_height_km)
    fitting_rows = max(1, math.floor(layer_height_km / size + 1e-9))
    along_count, down_count = max(1, round(length / size)), min(max(1, round(width / size)), fitting_rows)
    if along_count * down_count > _MAX_SUBFAULTS:
        if subfault_km is None:  # the size was the generator's: only the magnitude can change
            raise SourceError(f"magnitude: a Mw {magnitude:g} fault, {length:.3g} km x {width:.3g} km in this crust, "
                              f"would need {along_count * down_count} subfaults of {size:g} km, at most "
                              f"{_MAX_SUBFAULTS}; expected a smaller magnitude")
        raise SourceError(f"subfault size: {size:g} km cuts a {length:.3g} km x {width:.3g} km fault into "
                          f"{along_count * down_count} subfaults; choose a larger size")
    length, width = along_count * size, down_count * size

    rng = np.random.default_rng(seed)
    along_fraction, down_fraction = (0.5, 0.5) if legacy else relative_hypocentre(mechanism, rng)
    top = min(max(hypocentre.depth_km - down_fraction * width * sin_dip, 0.0), max(bottom_km - width * sin_dip, 0.0))
    hyp_down = min((hypocentre.depth_km - top) / sin_dip, width)
    hyp_along = along_fraction * length
    # The top edge's middle lies hyp_down up dip from the hypocentre and half the length less
    # hyp_along along strike (none when the hypocentre is in the middle).
    frame = plane_frame(hypocentre.longitude_deg, hypocentre.latitude_deg, strike_deg, dip_deg, hypocentre.depth_km)
    ref_lon, ref_lat, _ = frame.point(0.5 * length - hyp_along, -hyp_down)
    _check_off_the_poles(frame, hyp_along, hyp_down, length, width)

    correlation = correlation_lengths_km(magnitude)
    if legacy:
        field = von_karman_field((down_count, along_count), (size, size), correlation, rng)
        relative = np.exp(_LOG_SLIP_SIGMA * field)
    else:
        relative = np.exp(random_phase_field((down_count, along_count), (size, size), correlation, rng))
    relative *= _edge_taper(down_count, size, top > 0, True)[:, None]
    relative *= _edge_taper(along_count, size, True, True)[None, :]
    if not legacy:
        # The taper first, so the map keeps the edges' low slip among the lowest values.
        relative = truncated_exponential_ranks(relative, SLIP_MAX_OVER_MEAN)
    relative /= relative.max()

    plane = Plane.of(
        relative, np.full_like(relative, rake_deg),
        latitude_deg=float(ref_lat), longitude_deg=float(ref_lon), strike_deg=strike_deg, dip_deg=dip_deg,
        rake_deg=rake_deg, top_depth_km=top, subfault_length_km=size, subfault_width_km=size,
    )
    if not legacy:  # the earlier generator's ruptures stay as they were, bit for bit
        plane.segment = _onto_hypocentre(plane.segment, round(hyp_along, 4), round(hyp_down, 4), hypocentre)
    unit = assemble([plane], hypocentre, velocity_model, stress_drop_bars=stress_drop_bars,
                    rupture_velocity_fraction=rupture_velocity_fraction)
    plane.segment = dataclasses.replace(
        plane.segment, slip=relative * (moment_dyn_cm(magnitude) / total_moment_dyn_cm(unit.segments, velocity_model)))
    model = assemble([plane], hypocentre, velocity_model, stress_drop_bars=stress_drop_bars,
                     rupture_velocity_fraction=rupture_velocity_fraction,
                     name=f"Mw {magnitude:g} {mechanism}, seed {seed}")
    segment: SegmentData = model.segments[0]
    # The hypocentre sits where it was put, to the rounding of the reference point.
    model = dataclasses.replace(model, segments=(dataclasses.replace(
        segment, hypocentre_along_strike_km=round(hyp_along, 4), hypocentre_down_dip_km=round(hyp_down, 4)),))
    found = moment_magnitude(total_moment_dyn_cm(model.segments, velocity_model))
    assert abs(found - magnitude) < 0.01, (found, magnitude)
    return model
