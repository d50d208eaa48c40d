BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench tsan asan format format-check clean

# Each step says what it does before it starts, so that a make run or a
# make test never sits silent for the seconds a step takes.
deps:
	@echo "Checking packages..."
	@bash scripts/install-deps.sh

configure: deps
	@echo "Configuring $(BUILD_DIR)/..."
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@echo "Building $(BUILD_DIR)/ ($(JOBS) jobs)..."
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# A test that hangs fails after 15 minutes, far above the longest test's
# time under load, and names itself instead of holding the whole run. The run
# ends with the skipped tests, each with the condition it names; a skip under
# a condition tests/skip_conditions.txt does not list fails it, as does a
# failed set-up that GoogleTest reports as skips.
test: format-check build
	@cd $(BUILD_DIR) && { ctest --output-on-failure --timeout 900 -j $(JOBS); status=$$?; \
		python3 $(CURDIR)/tests/skip_check/skip_check.py Testing/Temporary/LastTest.log \
		$(CURDIR)/tests/skip_conditions.txt || status=1; exit $$status; }

# Stages the host folder (HOST_DIR=… to choose it) and runs the host in the
# foreground on 127.0.0.1 with a free port. A host that already runs is
# named before the build, not after it.
HOST_DIR ?=
run:
	@HOST_DIR="$(HOST_DIR)" bash scripts/run-host.sh --check $(BUILD_DIR)
	@$(MAKE) --no-print-directory build
	@HOST_DIR="$(HOST_DIR)" UPDATE_SIGNING_CERT="$(UPDATE_SIGNING_CERT)" bash scripts/run-host.sh $(BUILD_DIR)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quolt_benchmarks
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done
	@bash bench/host_bench.sh $(BUILD_DIR)
	@bash bench/update_bench.sh $(BUILD_DIR)
	@bash bench/host_document_bench.sh $(BUILD_DIR)
	@bash bench/host_crowd_bench.sh $(BUILD_DIR)
	@bash bench/host_lane_bench.sh $(BUILD_DIR)

# The signing library's, the Kamvo module's and the host scheduler's tests
# under ThreadSanitizer, in a build tree of their own. They run through ctest
# in each program's folder, so that every test gets the environment ctest
# gives it (a unit test reaches no other pcscd on the machine; the card tests
# start one of their own), each in a process of its own. The plants that the
# bounded search catches are left to the other builds: under ThreadSanitizer
# the search plays a few strategies, too few to reach them. So are the
# adversary's known crowds: one thread's plays of up to hundreds of thousands
# of events, some twenty times as long under it, with nothing to race on.
TSAN_DIR ?= build-tsan
TSAN_CTEST = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	ctest --output-on-failure --no-tests=error -j $(JOBS)
# The Kamvo module's test programs, by their folder under pkcs11-module/.
KAMVO_TESTS = entry/kamvo_module_tests card/kamvo_card_tests objects/kamvo_objects_tests \
	operations/kamvo_operations_tests
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOLT_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target signer_commands_tests common_tests host_dispatcher_tests \
		scheduler_adversary scheduler_plants_tests $(notdir $(KAMVO_TESTS))
	@for folder in $(dir $(KAMVO_TESTS)); do \
		(cd $(TSAN_DIR)/pkcs11-module/$$folder && $(TSAN_CTEST) -L '^unit$$') || exit 1; done
	@cd $(TSAN_DIR)/signer/commands && $(TSAN_CTEST)
	@cd $(TSAN_DIR)/common && $(TSAN_CTEST) -R '^(SettingsStore|SiteOf)'
	@cd $(TSAN_DIR)/host/dispatcher && \
		$(TSAN_CTEST) -R '^(RequestScheduler|SchedulerPolicy[A-Za-z]*|[A-Za-z]+Account|SchedulerAdversary|WorkerPool|ScheduledRequestsTest|SlicedHash|RequestDispatcherTest|PeerLookupTest|PeerLookupServer)\.' \
			-E '^SchedulerAdversary\.TheCrowdsOfFreeNamesHoldToTheProperties$$'
	@cd $(TSAN_DIR)/host/testing && $(TSAN_CTEST) -E '^SchedulerPlants\..*(BoundedSearch|AKnownCrowd)$$'

# The whole suite under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, in a build tree of its own. Any report fails the
# test that caused it. The host's integration tests preload the sanitizer
# runtime into nginx, which loads our instrumented module.
# g++ 12's runtime misreads the dynamic TLS block of a library loaded with
# dlopen (a range starting at 0x427) and LeakSanitizer crashes at exit
# scanning it; without that bookkeeping the blocks are still found, through
# the thread's DTV, which glibc allocates with malloc.
ASAN_DIR ?= build-asan
# Then every fuzz target briefly under libFuzzer (clang-14, in build-fuzz/).
FUZZ_SECONDS ?= 10
asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOLT_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && \
	  ASAN_OPTIONS="detect_leaks=1 check_initialization_order=1 strict_init_order=1 detect_stack_use_after_return=1 intercept_tls_get_addr=0" \
	  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
	  LSAN_OPTIONS="suppressions=$(CURDIR)/tests/support/third_party_leaks.supp print_suppressions=0" \
	  ctest --output-on-failure -j $(JOBS)
	@JOBS=$(JOBS) bash scripts/fuzz.sh all $(FUZZ_SECONDS)

# The C and C++ files that follow .clang-format: every tracked one but the
# nginx modules' C (the host's and the benchmarks' reference), which follows
# nginx's own style. `make format` rewrites them; `make test` checks them
# first and fails on a difference.
FORMATTED_FILES = git ls-files -z '*.c' '*.cpp' '*.h' ':(exclude)host/nginx-module/*.c' \
	':(exclude)bench/reference-module/*.c'
format:
	@$(FORMATTED_FILES) | xargs -0 clang-format -i

format-check: deps
	@$(FORMATTED_FILES) | xargs -0 -n 64 -P $(JOBS) clang-format --dry-run --Werror \
		|| { echo "make format-check: files differ from .clang-format; run make format" >&2; exit 1; }

clean:
	@rm -rf $(BUILD_DIR)
