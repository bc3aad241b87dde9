# Entry points for people. The real build is CMake (CMakePresets.json).
.PHONY: all bootstrap configure build test test-asan test-tsan check-windows run bench bench-peer fuzz format clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

all: build

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

test-asan: bootstrap
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-tsan: bootstrap
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target concurrency_tests
	ctest --preset tsan

# The sources above the platform layer against mingw-w64's Windows headers (syntax only).
check-windows: build
	JOBS=$(JOBS) scripts/check-windows build/default

# Only what the demo needs: its packages, and its programs (a first configure leaves the tests out).
# Its addresses are checked first: taken ones stop it before anything is installed or built.
run:
	scripts/run-demo --check
	scripts/bootstrap --demo
	JOBS=$(JOBS) scripts/run-demo --build

bench: build
	scripts/run-bench

# Our proxy face against the peer filtering proxy on the same data (not run by CI).
bench-peer: build
	bench/proxy/run-peer-bench "$(CURDIR)/build/default"

fuzz: bootstrap
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/run-fuzz

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build/default build/asan build/tsan
