# Entry points. `make run` and `make test` set up a fresh Debian 12 machine first.
#   make build   the program (build/quelma), its tests and benchmarks, optimised, into build/
#   make test    set-up, build, then every test: unit tests under ASan+UBSan, fuzzers, page, end-to-end
#   make run     set-up, build, start Quelma
#   make bench   benchmarks, each printing our figure beside a reference measured in the same run
#   make deb     the Debian package build/quelma_<version>_amd64.deb (VERSION=v1.2.3.4 for a release)
.PHONY: all setup build test run bench deb clean

all: build

setup:
	@scripts/setup

build:
	@scripts/build release

test: setup
	@scripts/test

run: setup build
	./build/quelma

bench: setup build
	@scripts/bench

deb: setup
	@scripts/package-deb $(VERSION)

clean:
	rm -rf build
