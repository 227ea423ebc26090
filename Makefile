# Every target bootstraps what it needs (Debian packages, .venv) and is quick when nothing changed.
#   make demo      simulate the bundled example scenario
#   make demo-broadband  the demo, its low-frequency records (pyfk) and their merge: broadband records
#   make test      build everything, lint the package and run every test (C++ and Python)
#   make lint      ruff and mypy on the package
#   make bench     build and run the benchmarks under bench/
#   make bench-scale  what a run past one machine costs its client (a local cluster, a local S3 server)
#   make sanitize  engine and Python tests under AddressSanitizer + UndefinedBehaviorSanitizer
PY      := .venv/bin/python
CMAKE   := .venv/bin/cmake
CTEST   := .venv/bin/ctest
JOBS    ?= $(shell nproc)
PYBUILD := build/py

.PHONY: setup build demo demo-broadband test lint test-cpp test-python bench bench-scale sanitize clean

setup:
	@scripts/bootstrap.sh

# Builds and installs the package into .venv (incrementally, in $(PYBUILD)), together with the
# engine's C++ test executables.
build: setup
	@$(PY) -m pip install --quiet --no-build-isolation --no-deps \
	    -C build-dir=$(PYBUILD) -C cmake.define.BRANTLE_TESTS=ON \
	    -C build.tool-args=-j$(JOBS) .

demo: build
	@.venv/bin/brantle demo

# The low-frequency generator takes a few minutes on the example, so it has a target of its own.
demo-broadband: export BRANTLE_EXTRAS += lowfreq
demo-broadband: build
	@.venv/bin/brantle demo --no-progress
	@.venv/bin/brantle lowfreq "$$($(PY) -c 'import brantle; print(brantle.example_scenario_path())')" --out out/demo \
	    --distance-step 2  # half the Green's functions of 1 km bins; the example's biases move by 0.01 at most
	@.venv/bin/brantle merge out/demo --lf out/demo/lowfreq.nc

# pyfk builds in about a minute, so the tests install it and cover the low-frequency generator.
test: export BRANTLE_EXTRAS += lowfreq
test: build lint
	@$(CTEST) --test-dir $(PYBUILD) --output-on-failure -j$(JOBS)
	@cd tests/python && ../../$(PY) -m pytest -q

# ruff (pyflakes, isort, pyupgrade) and mypy on the package, as pyproject.toml configures them.
lint: setup
	@.venv/bin/ruff check python/brantle
	@.venv/bin/mypy

# Run apart from `make bench`: the run past one machine (make bench-scale, minutes) and the
# long-period experiments (an hour of Green's functions on a first run).
BENCH_PY := $(filter-out bench/bench_scale.py bench/bench_long_periods.py,$(wildcard bench/bench_*.py))

# The station-run benchmark reads the bundled example through the installed package's loader
# (hence `build`), exported to plain text beside the benchmark executables.
bench: build
	@$(CMAKE) -S . -B build/bench -G Ninja -DBRANTLE_MODULE=OFF -DBRANTLE_BENCH=ON >/dev/null
	@$(CMAKE) --build build/bench -j$(JOBS)
	@$(PY) bench/export_scenario.py build/bench/bench/example_scenario.txt
	@for b in build/bench/bench/bench_*; do if [ -x "$$b" ]; then "$$b" || exit 1; fi; done
	@for b in $(BENCH_PY); do $(PY) "$$b" || exit 1; done

# Minutes: a LocalCluster of 2 single-thread processes and moto's S3 server, both on 127.0.0.1.
bench-scale: build
	@$(PY) bench/bench_scale.py

sanitize: setup
	@scripts/sanitize.sh

clean:
	rm -rf build
