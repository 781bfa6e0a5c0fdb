# Thin wrapper over CMake presets. PRESET selects the build (release, debug, asan, tsan).
# make install honours PREFIX and DESTDIR: make install DESTDIR=/tmp/stage PREFIX=/usr
PRESET ?= release
PREFIX ?= /usr/local
DESTDIR ?=
BUILD_DIR := build/$(PRESET)

.PHONY: all deps deps-build deps-package build run test install package deb clean

all: build

deps:
	@./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake --preset $(PRESET)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET)

# A first run needs only a compiler and CMake: the two programs alone, in a
# build folder without tests or benchmarks (no GoogleTest, Benchmark,
# RapidJSON): the preset run, in build/run.
RUN_DIR := build/run

deps-build:
	@./scripts/install-deps --build-only

$(RUN_DIR)/build.ninja: | deps-build
	cmake --preset run

run: deps-build $(RUN_DIR)/build.ninja
	cmake --build --preset run --target haltwatch haltwatch-check
	$(RUN_DIR)/haltwatch -t -c examples/demo.json

test: build
	ctest --preset $(PRESET)

install: build
	DESTDIR='$(DESTDIR)' cmake --install $(BUILD_DIR) --prefix '$(PREFIX)'

# The Debian package, left in build/, after installing what packaging needs
# (and nothing else) when it is missing. make deb builds it with what is
# installed, never calling apt-get: the package tests run that.
# dpkg-buildpackage writes its results beside the source tree it builds, so it
# builds a copy of the tree (the files git knows, or all but build/ outside a
# clone) in build/deb/src.
PACKAGE_JOBS ?= $(shell nproc)
DEB_DIR := build/deb
deps-package:
	@./scripts/install-deps --package

package: deps-package
	@$(MAKE) --no-print-directory deb

deb:
	rm -rf $(DEB_DIR)
	mkdir -p $(DEB_DIR)/src
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  git ls-files -z --cached --others --exclude-standard | \
	    tar --null --ignore-failed-read -T - -cf - ; \
	else \
	  tar --exclude=./build -cf - . ; \
	fi | tar -C $(DEB_DIR)/src -xf -
	cd $(DEB_DIR)/src && DEB_BUILD_OPTIONS="parallel=$(PACKAGE_JOBS) $$DEB_BUILD_OPTIONS" \
	  dpkg-buildpackage -b -us -uc
	cp $(DEB_DIR)/haltwatch_$$(dpkg-parsechangelog -l debian/changelog -S Version)_$$(dpkg --print-architecture).deb build/

clean:
	rm -rf build

# Every fuzz target of fuzz/ for FUZZ_SECONDS each (clang 14, preset fuzz).
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

# The benchmarks against their budgets: the release build and a fully static
# one (preset bench-static), then one table (bench/run.py). Not part of
# `make test`, which runs bench_smoke.
.PHONY: bench
bench: deps
	cmake --preset release
	cmake --preset bench-static
	cmake --build --preset bench
	cmake --build --preset bench-static
	python3 bench/run.py --build-dir build/release --static-build-dir build/bench-static
