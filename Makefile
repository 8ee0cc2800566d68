# The whole set-up on a fresh Debian machine: `make demo` or `make test`.
JOBS ?= 2
FUZZ_MINUTES ?= 10
SOAK_MINUTES ?= 10
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps build test test-sanitize test-tsan demo bench fuzz soak package test-package install clean \
	windows-deps windows windows-tests test-windows windows-package

deps:
	@./scripts/install-deps.sh build test

build: deps
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

test: build
	@ctest --test-dir build --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer (only the
# binaries it runs are built).
test-sanitize: deps
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS) --target sanitize-tests
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE no-sanitize

# The core and link tests under ThreadSanitizer (only their binaries are built).
test-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target tsan-tests
	@TSAN_OPTIONS=halt_on_error=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L tsan

# The Debian package (and its -dbgsym package) in build/package.
package: build
	@cd build && cpack -G DEB -B package >/dev/null && ls package/*.deb package/*.ddeb

# Installs the package into this machine, runs what it installed, removes it.
test-package: package
	@./scripts/install-deps.sh runtime
	@./scripts/package-test.sh build/package

# Installs into PREFIX (default /usr/local) without a package.
PREFIX ?= /usr/local
install: build
	@cmake --install build --prefix $(PREFIX)

demo: build
	@./scripts/demo.sh

# Every benchmark, then the summary of the performance figures (README).
bench: build
	@if command -v go >/dev/null 2>&1; then cmake --build build --target bench_rpc >/dev/null; fi
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done
	@./scripts/bench-summary.sh build

# Every libFuzzer target (clang, build-fuzz) for FUZZ_MINUTES minutes each on
# its corpus in fuzz/corpus/; grown corpora are merged back there.
fuzz:
	@./scripts/install-deps.sh fuzz
	@FUZZ_MINUTES=$(FUZZ_MINUTES) JOBS=$(JOBS) ./scripts/fuzz.sh

# Each plugin (or SOAK_PLUGIN) SOAK_MINUTES minutes under concurrent calls and
# a receiver switching between faults, built with ASan+UBSan (build-asan).
soak: deps
	@SOAK_MINUTES=$(SOAK_MINUTES) SOAK_PLUGIN="$(SOAK_PLUGIN)" JOBS=$(JOBS) ./scripts/soak.sh

# Windows x64, cross-built with mingw-w64. The static libraries come from
# Debian's source packages and are kept outside the tree (see README).
WINDOWS_PROGRAMS := pomerin manitou tavisk movara ketlin converter-sim receiver-sim

windows-deps:
	@./scripts/install-deps.sh windows
	@./scripts/build-windows-deps.sh >/dev/null

# The seven programs, each one .exe that runs alone. A new dependency prefix
# (new versions in the archive, a changed recipe) configures build-windows
# afresh, so that nothing found in the old prefix stays in its cache.
windows:
	@./scripts/install-deps.sh windows
	@prefix=$$(./scripts/build-windows-deps.sh) && fresh= && \
	  { grep -qx "WINDOWS_DEPS_PREFIX:[A-Z]*=$$prefix" build-windows/CMakeCache.txt 2>/dev/null || fresh=--fresh; } && \
	  cmake $$fresh -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DWINDOWS_DEPS_PREFIX=$$prefix >/dev/null
	@nice -n 10 cmake --build build-windows -j $(JOBS) --target $(WINDOWS_PROGRAMS)
	@for p in $(WINDOWS_PROGRAMS); do find build-windows/src -name "$$p.exe"; done

windows-tests: windows
	@nice -n 10 cmake --build build-windows -j $(JOBS)

# Unit and loopback integration tests under wine, then the end-to-end runs.
# The tool part runs the Linux tests of movara and ketlin against the .exe files.
test-windows: windows-tests build
	@./scripts/test-windows.sh build-windows build

# A zip with the programs, the README and the Windows notes.
windows-package: windows
	@./scripts/windows-package.sh build-windows

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
