# Set-up and everyday commands. Every target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The build's own makes inherit this: no "Entering/Leaving directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build test test-sanitize test-thread run install bench fuzz clean

deps:
	bash scripts/install-deps

# A new build directory is made for Ninja when it is installed (scripts/
# install-deps installs it); one that exists keeps the generator it has.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))

configure: deps
	cmake -S . -B $(BUILD_DIR) $(call generator,$(BUILD_DIR)) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 600

# The tests outside the window again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own, leak detection
# on. Any report fails its test, whether it comes from the test's own process
# or from a helper process it started. The window, the page and the programs
# around them are neither built nor run: WebKit and GTK under the sanitizers
# are not ours to test.
SANITIZE_DIR ?= $(BUILD_DIR)-sanitize
SANITIZE_LABELS = ^(engine|crash|content|commands|network|fuzz|shell)$$
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) $(call generator,$(SANITIZE_DIR)) $(CMAKE_FLAGS) -DBRELIX_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(SANITIZE_DIR) -j $(JOBS) -L '$(SANITIZE_LABELS)' -LE '^(page|window)$$' --output-on-failure --timeout 900

# The tests of this process's threads outside GTK and WebKit (label
# `threads`: the command thread, the worker pool, the router, the commands
# and ipc_host over HTTP), built with ThreadSanitizer
# in a build directory of their own. Any report stops its process and fails
# the test. Only what those tests need is built.
# No report is suppressed and no library is exempt. Debian's httplib is not
# built with ThreadSanitizer, which cannot see the guards of the tables
# httplib builds at its first request (its method names, its Range patterns):
# ipc_host builds them before it starts a connection thread (StartUpRequest in
# tools/ipc_host/http_server.cpp), so concurrent first requests race on nothing.
THREAD_DIR ?= $(BUILD_DIR)-thread
THREAD_TARGETS = shell_core_test commands_unit_tests commands_tests \
	commands_content_tests commands_overlap_tests ipc_host
test-thread: deps
	cmake -S . -B $(THREAD_DIR) $(call generator,$(THREAD_DIR)) $(CMAKE_FLAGS) -DBRELIX_THREAD_SANITIZE=ON
	cmake --build $(THREAD_DIR) -j $(JOBS) --target $(THREAD_TARGETS)
	TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 \
	ctest --test-dir $(THREAD_DIR) -j $(JOBS) -L '^threads$$' --output-on-failure --timeout 900

# Builds the program and what it needs, then starts it. Without a display the
# program says so in one line and ends with status 101.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brelix-codex-plugin-installer
	@$(BUILD_DIR)/brelix-codex-plugin-installer

# Installs the program for the current user (PREFIX=~/.local): the program's
# directory under lib/, a launcher in bin/, the .desktop file and the icons.
PREFIX ?= $(HOME)/.local
install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brelix-codex-plugin-installer
	cmake --install $(BUILD_DIR) --prefix $(PREFIX) --component program

# Benchmarks print "<name> ratio <x.xx>" lines and never fail the build.
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brelix_benchmarks
	-bash bench/run-all $(BUILD_DIR)

# Real libFuzzer binaries (clang) for longer runs, in a build directory of their own.
fuzz:
	bash scripts/install-deps --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_DIR)-fuzz $(call generator,$(BUILD_DIR)-fuzz) $(CMAKE_FLAGS) -DBRELIX_LIBFUZZER=ON
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS)
	@echo "Run for example (new inputs go to the first directory, the seeds stay as they are):"
	@echo "  mkdir -p /tmp/json-corpus && $(BUILD_DIR)-fuzz/fuzz_json_reader -max_total_time=60 /tmp/json-corpus fuzz/corpus/json_reader"

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-fuzz $(SANITIZE_DIR) $(THREAD_DIR)
