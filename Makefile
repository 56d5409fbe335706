# The two commands of the README:
#   make run    set up the machine, build, install and start the service, print its status
#   make test   set up the machine, build with sanitizers, and run every test
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)

.PHONY: setup build run test

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) --target tov-service tov-scm -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: setup
	@bash scripts/test.sh $(TEST_BUILD) $(JOBS)
