# Thin wrapper over CMake presets. PRESET selects the build (release, debug, asan, tsan).
PRESET ?= release
PREFIX ?= /usr/local
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test test-all install clean

all: build

deps:
	@./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake --preset $(PRESET)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET)

run: build
	$(BUILD_DIR)/haltwatch -t -c examples/demo.json

test: build
	ctest --preset $(PRESET)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf build

# Every fuzz target of fuzz/ for FUZZ_SECONDS each (clang 14, preset fuzz).
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run
