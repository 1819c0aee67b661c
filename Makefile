# The README's commands. Everything builds with two jobs: the build machines have two cores.
JOBS      ?= 2
BUILD     ?= build
ASAN      ?= build-asan
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
DEMO      := resources/demo_day.json

.PHONY: all bootstrap build build-asan demo run test test-unit test-asan bench soak load live-faults install package clean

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

bench: bootstrap build
	@for b in $(BUILD)/bench/bench_*; do case "$$b" in *bench_live_faults) continue;; esac; [ -x "$$b" ] && "$$b" || true; done
	@for s in bench/*.sh; do [ -x "$$s" ] && "$$s" $(BUILD)/halvora || true; done

# The long runs, on demand only: 30 minutes of looping replay with 50 pages, 60 seconds of HTTP load,
# 10 minutes of live mode against a broker whose connections fail at random.
soak: build
	bench/soak.py $(BUILD)/halvora

load: build
	bench/load.py $(BUILD)/halvora

live-faults: build
	$(BUILD)/bench/bench_live_faults

install: build
	cmake --install $(BUILD)

# The Debian package, $(BUILD)/halvora_<version>_<arch>.deb; the package tests install it.
package: bootstrap build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(ASAN)
