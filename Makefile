# Entry points of the README. Everything installs through scripts/setup first.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DORVANE_WERROR=ON
endif

.PHONY: all setup build demo test test-unit test-integration test-e2e test-asan bench fuzz format tidy clean \
	setup-windows windows test-windows test-windows-e2e msi check-windows-signing

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo $(BUILD)

test: build
	@bash scripts/test $(BUILD)

test-unit: build
	@bash scripts/test $(BUILD) -L unit

test-integration: build
	@bash scripts/test $(BUILD) -L integration

test-e2e: build
	@bash scripts/test $(BUILD) -L e2e

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON $(CMAKE_FLAGS)

test-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	@bash scripts/test $(ASAN_BUILD) -L 'unit|integration'

bench: build
	@bash scripts/bench $(BUILD)

# Windows: cross-built with mingw-w64 (dependencies cached in $(ORVANE_WINDEPS), outside the
# checkout), tested under Wine.
WIN_BUILD ?= build-windows
export ORVANE_WINDEPS ?= /var/cache/orvane-windeps

setup-windows:
	@bash scripts/setup-windows

windows: setup-windows
	@JOBS=$(JOBS) bash scripts/windows/deps
	@test -f $(WIN_BUILD)/build.ninja || cmake -S . -B $(WIN_BUILD) -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DORVANE_BACKEND=windows \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(WIN_BUILD) -j $(JOBS)
	@if [ -n "$${SIGN_CERT}$${SIGN_PKCS12}" ]; then \
	  bash scripts/windows/sign $(WIN_BUILD)/orvane-support.exe $(WIN_BUILD)/orvane-agent.exe; fi

# The agent's Windows Installer package, $(WIN_BUILD)/orvane-agent.msi (signed like the programs
# when a certificate is given: SIGN_CERT + SIGN_KEY or SIGN_PKCS12, see scripts/windows/sign).
msi: windows
	@bash scripts/windows/msi $(WIN_BUILD)

# Signs the programs and the package with a throwaway certificate and checks the signatures.
check-windows-signing: msi
	@bash scripts/windows/check-signing $(WIN_BUILD)

test-windows: windows
	@bash scripts/windows/test $(WIN_BUILD)

# The Windows programs under Wine in the Linux end-to-end environment (its development server).
test-windows-e2e: build msi
	@bash tests/windows/e2e/run $(BUILD) $(WIN_BUILD)

FUZZ_SECONDS ?= 60
fuzz: setup
	@bash tests/fuzz/run $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: $(BUILD)/build.ninja
	@git ls-files 'src/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD)

# Debian packages (orvane-support with the agent, its unit and the viewer; orvane-devserver)
# into $(BUILD)/packages, checked with lintian.
.PHONY: package
package: setup
	@JOBS=$(JOBS) bash scripts/package $(BUILD)/packages
