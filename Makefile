# The two commands of the README: `make test` and `make run`. Both install what they need.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup ui configure build test run bench asan clean stored-bytes

all: build

setup:
	bash scripts/setup.sh

# The web UI (and the capture page script, ui/capture/dist) is built before the C++ build packs
# it into the program; without a UI build the placeholder page (and capture stand-in) is packed.
UI_SOURCES := $(shell find ui/src ui/static ui/capture -path ui/capture/dist -prune -o -type f \
                -print 2>/dev/null) ui/package-lock.json ui/svelte.config.js ui/vite.config.ts \
              ui/scripts/build-capture.mjs
ui/build/_app/version.json: $(UI_SOURCES) ui/node_modules/.package-lock.json
	cd ui && npm run build

ui: setup
	$(MAKE) ui/build/_app/version.json

# The built UI when there is one, else the placeholder page.
UI_DIST = $$(if [ -f ui/build/index.html ]; then echo $(CURDIR)/ui/build; \
             else echo $(CURDIR)/ui/placeholder; fi)

configure: ui
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) -DTAVLO_UI_DIST_DIR=$(UI_DIST)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The bytes a scripted session stores and the traces' exports, written to OUT for comparing this
# build with another (scripts/compare_stored_bytes.sh; tests/stored_bytes/stored_bytes.cpp says
# what they are). Uses the configured build tree.
stored-bytes:
	@test -n "$(OUT)" || { echo "usage: make stored-bytes OUT=DIR"; exit 2; }
	cmake --build $(BUILD) -j $(JOBS) --target tavlo_stored_bytes
	$(BUILD)/bin/tavlo_stored_bytes write $(OUT)

# Needs a display; on a machine without one: xvfb-run -a make run
run: build
	$(BUILD)/bin/tavlo

# Benchmarks compare against peers that only they need: scripts/setup_bench.sh installs them and
# TAVLO_BENCH_PEERS builds the programs that link them.
bench: ui
	bash scripts/setup_bench.sh
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) -DTAVLO_BENCH_PEERS=ON -DTAVLO_UI_DIST_DIR=$(UI_DIST)
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build tree.
asan: ui
	cmake -S . -B build-asan -G Ninja -DTAVLO_SANITIZE=ON -DTAVLO_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug -DTAVLO_UI_DIST_DIR=$(UI_DIST)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan
