# Front door: `make run` boots the virtual board, `make test` installs what is
# missing, builds everything and runs every test. CMake does the building.
# `make target-report` builds the firmware for the chip (build-target) and
# prints its code and data size and the worst-case stack of every thread.
BUILD ?= build
TARGET_BUILD ?= build-target
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench target target-report target-test clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tools/tesmar-sim $(ARGS)

test: deps
	$(MAKE) build
	$(MAKE) target
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(TARGET_BUILD) --output-on-failure

$(TARGET_BUILD)/build.ninja:
	cmake -S target -B $(TARGET_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/target/mipsel-toolchain.cmake

target: $(TARGET_BUILD)/build.ninja
	cmake --build $(TARGET_BUILD) -j $(JOBS)

target-report: target
	cmake --build $(TARGET_BUILD) --target target-report

target-test: target
	ctest --test-dir $(TARGET_BUILD) --output-on-failure

bench: build
	$(BUILD)/bench/tesmar-bench

clean:
	rm -rf $(BUILD) $(TARGET_BUILD)
