# Front door: `make run` boots the virtual board, `make test` installs what is
# missing, builds everything and runs every test (host, chip build checks, then
# the tests again on 32-bit MIPS under qemu-user). CMake does the building.
# The chip images (make target) are built before the host tests, which also
# run them on the instruction-set back end.
# `make target-report` builds the firmware for the chip (build-target) and
# prints its code and data size and the worst-case stack of every thread.
# `make mipsel-test` builds everything as a 32-bit MIPS Linux program with the
# chip's cross compiler and runs the tests under qemu-user (build-mipsel).
BUILD ?= build
TARGET_BUILD ?= build-target
MIPSEL_BUILD ?= build-mipsel
MIPSEL_TOOLCHAIN = $(CURDIR)/target/mipsel-linux-hosted.cmake
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench soak fuzz target target-report target-test mipsel-test clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: deps
	$(MAKE) build
	$(BUILD)/tools/tesmar-sim $(ARGS)

test: deps
	$(MAKE) build
	$(MAKE) target
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) target-test
	$(MAKE) mipsel-test

$(TARGET_BUILD)/build.ninja:
	cmake -S target -B $(TARGET_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/target/mipsel-toolchain.cmake

target: $(TARGET_BUILD)/build.ninja
	cmake --build $(TARGET_BUILD) -j $(JOBS)

target-report: target
	cmake --build $(TARGET_BUILD) --target target-report

target-test: target
	ctest --test-dir $(TARGET_BUILD) --output-on-failure

# GoogleTest from Debian's sources, built for MIPS with the same compiler.
$(MIPSEL_BUILD)/prefix/lib/cmake/GTest/GTestConfig.cmake:
	cmake -S /usr/src/googletest -B $(MIPSEL_BUILD)/googletest -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(MIPSEL_TOOLCHAIN) -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(MIPSEL_BUILD)/prefix
	cmake --build $(MIPSEL_BUILD)/googletest -j $(JOBS) --target install

$(MIPSEL_BUILD)/project/build.ninja: $(MIPSEL_BUILD)/prefix/lib/cmake/GTest/GTestConfig.cmake
	cmake -S . -B $(MIPSEL_BUILD)/project -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=$(MIPSEL_TOOLCHAIN) -DCMAKE_PREFIX_PATH=$(CURDIR)/$(MIPSEL_BUILD)/prefix

mipsel-test: deps $(MIPSEL_BUILD)/project/build.ninja
	cmake --build $(MIPSEL_BUILD)/project -j $(JOBS)
	ctest --test-dir $(MIPSEL_BUILD)/project --output-on-failure -j $(JOBS)

bench: build target
	$(BUILD)/bench/tesmar-bench
	if [ -x $(BUILD)/bench/tesmar-iss-bench ]; then \
	  $(BUILD)/bench/tesmar-network-bench 10 100 $(TARGET_BUILD)/communicator/tesmar.elf; \
	else $(BUILD)/bench/tesmar-network-bench; fi
	bench/network_mpi_bench.sh $(BUILD)
	$(BUILD)/bench/tesmar-record-bench 10 $(TARGET_BUILD)/delivered/tesmar.elf
	if [ -x $(BUILD)/bench/tesmar-iss-bench ]; then \
	  $(BUILD)/bench/tesmar-iss-bench $(TARGET_BUILD)/delivered/tesmar.elf && \
	  $(BUILD)/bench/tesmar-gdb-bench $(TARGET_BUILD)/delivered/tesmar.elf && \
	  $(BUILD)/bench/tesmar-timing-table $(TARGET_BUILD)/delivered/tesmar.elf $(TARGET_BUILD)/communicator/tesmar.elf; fi

# 24 h of board time with traffic, faults and power cuts (not part of make test).
soak: build
	nice -n 19 $(BUILD)/bench/tesmar-soak $(SOAK_ARGS)

# Both fuzzers, RUNS inputs for the communicator's and STREAM_RUNS for the
# modem bridge's client stream, at the lowest CPU priority.
RUNS ?= 1000000
STREAM_RUNS ?= 100000
fuzz: build
	bash tests/fuzz/run_fuzzers.sh $(BUILD) $(RUNS) $(STREAM_RUNS)

clean:
	rm -rf $(BUILD) $(TARGET_BUILD) $(MIPSEL_BUILD)
