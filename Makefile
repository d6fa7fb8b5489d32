# The front door: `make run` builds everything and runs the main job;
# `make test` builds everything and runs every test of every build.
PRESETS := host linux-x86 linux-x64 windows-x86
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench asan install clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@for preset in $(PRESETS); do \
	  [ -f build/$$preset/build.ninja ] || cmake --preset $$preset >/dev/null || exit 1; \
	  cmake --build --preset $$preset -j $(JOBS) || exit 1; \
	done

run: build
	@scripts/run-main-job.sh

test: build
	@for preset in $(PRESETS); do \
	  echo "== tests: $$preset"; \
	  ctest --preset $$preset -j $(JOBS) || exit 1; \
	done

# The host tools and their tests under AddressSanitizer and UBSan.
asan: deps
	@[ -f build/host-asan/build.ninja ] || cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j $(JOBS)
	@ctest --preset host-asan -j $(JOBS)

# The tool, the wrappers, the CMake package and both runtimes under PREFIX.
PREFIX ?= /usr/local
install: build
	@for preset in $(PRESETS); do \
	  cmake --install build/$$preset --prefix "$(PREFIX)" || exit 1; \
	done

bench: build
	@scripts/run-benchmarks.sh

clean:
	rm -rf build
