# The two commands of the README: `make test` and `make run`. Both install what they need.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build test run bench asan clean

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Needs a display; on a machine without one: xvfb-run -a make run
run: build
	$(BUILD)/bin/tavlo

bench: build
	bash bench/run.sh $(BUILD)

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build tree.
asan: setup
	cmake -S . -B build-asan -G Ninja -DTAVLO_SANITIZE=ON -DTAVLO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan
