# fsm: the two set-up commands are `make serve` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
PORT ?= 8080
DATA ?= $(BUILD)/site
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 120
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all build asan test serve bench fuzz soak install clean

all: build

build:
	@scripts/deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

asan:
	@scripts/deps.sh build
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSM_SANITIZE=ON \
	    -DFSM_SERVER_TESTS=OFF -DFSM_BROWSER_TESTS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test: the release build with all its tests (unit, black-box, servers,
# browser, faults, fuzzing, a short soak), then the unit and black-box tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
test:
	@scripts/deps.sh build servers browser fuzz fault
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DFSM_FUZZ=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CTEST)
	$(MAKE) asan
	cd $(ASAN_BUILD) && $(CTEST) -L 'unit|blackbox'

serve: build
	@scripts/deps.sh serve
	scripts/serve.sh $(BUILD) $(PORT) $(DATA) $(if $(FASTCGI),lighttpd-fastcgi)

bench: build
	@scripts/deps.sh bench
	bench/run.sh $(BUILD)
	@if [ "$${BENCH_HTTP:-1}" != 0 ]; then bench/peers.sh $(BUILD); fi

fuzz:
	@scripts/deps.sh build fuzz
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DFSM_FUZZ=ON
	cmake --build $(BUILD) -j $(JOBS)
	fuzz/run.sh $(BUILD) $(FUZZ_SECONDS)

soak: build
	@scripts/deps.sh servers
	tests/soak/run.sh $(BUILD) $(SOAK_SECONDS)

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
