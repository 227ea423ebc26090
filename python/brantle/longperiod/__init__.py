"""Physics of the low-frequency records beyond one point source per subfault: a point-source
grid fine enough for the crossover (:mod:`.point_sources`), Green's functions shared across
nearby depths and distances with their S moveout corrected (:mod:`.moveout`), a rupture front
slowed near the surface (:mod:`.kinematics`), rupture times made rough with slip
(:mod:`.roughness`) and reference-rock Green's functions with an empirical Vs30 site term
(:mod:`.site_term`). :mod:`brantle.lowfreq` switches each on or off.
"""
