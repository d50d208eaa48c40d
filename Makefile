BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench tsan format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Stages the host folder (HOST_DIR=… to choose it) and runs the host in the
# foreground on 127.0.0.1 with a free port.
HOST_DIR ?=
run: build
	@HOST_DIR="$(HOST_DIR)" bash scripts/run-host.sh $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done
	@bash bench/host_bench.sh $(BUILD_DIR)

# The signing library's tests under ThreadSanitizer, in a build tree of their own.
TSAN_DIR ?= build-tsan
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOLT_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_DIR)/signer/commands/signer_commands_tests
	@TSAN_OPTIONS="halt_on_error=1" $(TSAN_DIR)/common/common_tests --gtest_filter='SettingsStore*:-*SizeLimit*'

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR)
