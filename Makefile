# tarnbayd: make run | make test | make deps | make build | make package | make bench
SHELL := /bin/bash
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CONFIG     ?= demo/tarnbay.json

# Let ccache share results between build folders and checkouts in other places.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# Debian packages the build, the tests and the benchmarks need.
APT_PACKAGES := build-essential cmake ninja-build ccache pkg-config \
  libssl-dev libssh-dev libcrypt-dev nlohmann-json3-dev libboost1.81-dev \
  libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev \
  openssl curl lftp openssh-client sshpass python3 python3-paramiko chromium \
  prometheus

.PHONY: deps deps-build deps-node build build-asan test test-unit test-ui test-package package run bench fuzz check-tsan soak \
  audit clean windows test-windows

# Installs those of the Debian packages $(1) that are missing; the package
# lists are refreshed only when something is.
define apt_install
@missing=$$(for p in $(1); do \
  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
if [ -n "$$missing" ]; then \
  echo "installing:" $$missing; \
  export DEBIAN_FRONTEND=noninteractive; \
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
fi
endef

deps: deps-build deps-node

deps-build:
	$(call apt_install,$(APT_PACKAGES))

# The page tests run under node and install their browser driver with npm.
# Debian's nodejs and npm come only when the commands are missing: a machine
# with another Node build (npm bundled) refuses Debian's npm as a conflict.
deps-node:
	@missing=; command -v node >/dev/null 2>&1 || missing="nodejs"; \
	command -v npm >/dev/null 2>&1 || missing="$$missing npm"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The program alone, optimised with debug information (make run).
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Where we develop: the tests, warnings as errors. The options are given on
# every run so that a folder configured before keeps them.
ASAN_OPTIONS_CMAKE := -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=ON -DBUILD_TESTING=ON -DTB_WERROR=ON


build: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps-build
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(ASAN_OPTIONS_CMAKE) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test runs against the Debug build under AddressSanitizer and
# UndefinedBehaviorSanitizer (unit and end-to-end alike): one build instead of
# two keeps CI within its time on two cores.
test-unit: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# The administration page: display rules under node, the page in headless
# Chromium (playwright-core from npm, Debian's chromium).
test-ui: deps
	tests/ui/run.sh

# The Debian package: built, checked with lintian, installed, upgraded,
# removed and purged in a throw-away Debian root (debootstrap, cached).
PACKAGE_PACKAGES := debhelper lintian debootstrap

package: deps-build
	$(call apt_install,$(PACKAGE_PACKAGES))
	bash dist/package.sh build-package

test-package: deps-build
	$(call apt_install,$(PACKAGE_PACKAGES))
	bash tests/package/run.sh build-package

test: test-unit test-ui test-package

# Only the program itself: the tests are built by make test.
run: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tarnbayd
	@if [ ! -f $(CONFIG) ]; then \
	  mkdir -p $$(dirname $(CONFIG)); \
	  $(BUILD)/src/cmd/tarnbayd init -config $(CONFIG) -root $$(dirname $(CONFIG))/files; \
	fi
	$(BUILD)/src/cmd/tarnbayd run -config $(CONFIG)

# Peers the benchmarks compare against (not needed by the tests).
BENCH_PACKAGES := openssh-server vsftpd

bench: deps
	$(call apt_install,$(BENCH_PACKAGES))
	# GCC 12 at -O3 warns -Wrestrict falsely inside std::string; not an error here.
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTB_BENCH=ON -DBUILD_TESTING=OFF -DTB_WERROR=OFF
	cmake --build build-bench -j $(JOBS)
	@if [ -x bench/run.sh ]; then bench/run.sh build-bench; else echo "no benchmarks yet"; fi

# Fuzz targets built with clang's libFuzzer, each run for FUZZ_SECONDS
# (not part of make test, which replays their corpora instead).
FUZZ_PACKAGES := clang-14 libfuzzer-14-dev libclang-rt-14-dev

fuzz: deps
	$(call apt_install,$(FUZZ_PACKAGES))
	bash fuzz/run.sh

# The concurrency-heavy tests under ThreadSanitizer.
check-tsan: deps
	bash tests/tsan/run.sh

# Many clients over every protocol for minutes, every file verified.
soak: deps
	bash tests/soak/run.sh

# What ssh-audit and testssl say of the encryption offered (minutes).
audit: build
	$(call apt_install,testssl.sh ssh-audit)
	bash tests/audit/run.sh

# The Windows program, cross-built with MinGW-w64 (dependencies built once
# from Debian's sources and cached in $(WIN_BUILD)/deps), and its tests
# under Wine.
WIN_BUILD ?= build-win

windows:
	tools/windows/build.sh $(WIN_BUILD)

test-windows: windows
	tools/windows/test.sh $(WIN_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench build-fuzz build-tsan build-package
