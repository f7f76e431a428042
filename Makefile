# SPDX-License-Identifier: ISC
# fsm: the two set-up commands are `make serve` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
PORT ?= 8080
HTTPS ?= 0
# Where make serve keeps its site and documents; empty: /var/lib/fsm for
# root, ~/.local/share/fsm for other users (never inside the clone).
DATA ?=
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 120
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build programs asan test serve bench bench-cluster fuzz soak install deb clean

all: build

# The programs alone: what serving needs, without GoogleTest.
programs:
	@scripts/deps.sh programs
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target fsmsave fsmload fsmmanage

build:
	@scripts/deps.sh programs build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

asan:
	@scripts/deps.sh programs build
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSM_SANITIZE=ON \
	    -DFSM_SERVER_TESTS=OFF -DFSM_BROWSER_TESTS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test: the release build with all its tests (style, unit, black-box,
# servers, browser, faults, fuzzing, a short soak), then the unit and black-box tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Ends with a table of each stage's time (scripts/test.sh).
test:
	@scripts/test.sh "$(BUILD)" "$(ASAN_BUILD)" "$(JOBS)"

# Everything serving needs is named (or installed) at once, before building.
serve:
	@scripts/deps.sh programs serve $(if $(filter 1,$(FASTCGI)),serve-fastcgi)
	@$(MAKE) --no-print-directory programs
	HTTPS="$(HTTPS)" FASTCGI="$(FASTCGI)" scripts/serve.sh "$(BUILD)" "$(PORT)" "$(DATA)"

bench: build
	@scripts/deps.sh bench
	bench/run.sh $(BUILD)
	@if [ "$${BENCH_HTTP:-1}" != 0 ]; then bench/peers.sh $(BUILD); fi

# Saves and loads on a GlusterFS replica volume of its own against the local
# disk (root and /dev/fuse).
bench-cluster: build
	@scripts/deps.sh bench cluster
	bench/cluster.sh $(BUILD)

fuzz:
	@scripts/deps.sh programs build fuzz
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DFSM_FUZZ=ON
	cmake --build $(BUILD) -j $(JOBS)
	fuzz/run.sh $(BUILD) $(FUZZ_SECONDS)

soak: build
	@scripts/deps.sh servers
	tests/soak/run.sh $(BUILD) $(SOAK_SECONDS)

# PREFIX is set when the build is configured, so that the paths written into
# the installed systemd unit follow it; it is passed every time, so that an
# earlier PREFIX cached in the build never sticks.
PREFIX ?= /usr/local
install: programs
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target fsmsave fsmload fsmmanage
	cmake --install $(BUILD)

# The Debian package, built with dpkg-buildpackage from a clean copy of the
# tree (its files, tracked or new, without build output) in BUILD/deb/:
# BUILD/deb/fsm_VERSION_ARCH.deb (docs/package.md).
deb:
	@scripts/deps.sh programs package
	scripts/build-deb.sh "$(BUILD)/deb"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)  # build output only: documents live in DATA
