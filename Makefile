# The README's commands. Everything builds with two jobs: the build machines have two cores.
JOBS      ?= 2
BUILD     ?= build
ASAN      ?= build-asan
FUZZ      ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`; FUZZ_TARGETS picks targets by name (default: all).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
DEMO      := resources/demo_day.json

.PHONY: all bootstrap build build-asan demo run test test-unit test-asan bench soak load live-faults fuzz fuzz-bootstrap fuzz-build install package clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DHALVORA_WERROR=ON

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DHALVORA_WERROR=ON -DHALVORA_SANITIZE=ON \
	      -DHALVORA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

build-asan: $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)

# The product on its bundled demo day (falls back to --help until a fixture is bundled).
demo: bootstrap build
	@if [ -f $(DEMO) ]; then \
	  $(BUILD)/halvora --config resources/config.yaml --replay $(DEMO) --loop; \
	else \
	  $(BUILD)/halvora --help; \
	fi

# The live daemon.
run: bootstrap build
	$(BUILD)/halvora

test: bootstrap build package build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit

# libFuzzer with Debian's clang, in its own build folder; not part of `make test`, which replays the
# seed corpora in the sanitizer tree instead.
fuzz-bootstrap:
	@scripts/bootstrap-fuzz

$(FUZZ)/CMakeCache.txt: | fuzz-bootstrap
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) $(CMAKE_GEN) -DHALVORA_WERROR=ON -DHALVORA_FUZZ=ON \
	      -DHALVORA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1 -D_GLIBCXX_ASSERTIONS"

fuzz-build: fuzz-bootstrap $(FUZZ)/CMakeCache.txt
	cmake --build $(FUZZ) -j $(JOBS) --target $(if $(FUZZ_TARGETS),$(addprefix fuzz_,$(FUZZ_TARGETS)),fuzz_all)

fuzz: fuzz-build
	scripts/run-fuzz $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: bootstrap build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/bench_*; do case "$$b" in *bench_live_faults) continue;; esac; [ -x "$$b" ] && "$$b" || true; done
	@for s in bench/*.sh; do [ -x "$$s" ] && "$$s" $(BUILD)/halvora || true; done

# The long runs, on demand only: 30 minutes of looping replay with 50 pages, 60 seconds of HTTP load,
# 10 minutes of live mode against a broker whose connections fail at random.
soak: build
	bench/soak.py $(BUILD)/halvora

load: build
	bench/load.py $(BUILD)/halvora

live-faults: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_live_faults
	$(BUILD)/bench/bench_live_faults

install: build
	cmake --install $(BUILD)

# The Debian package, $(BUILD)/halvora_<version>_<arch>.deb; the package tests install it.
package: bootstrap build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
