# The two commands: `make run` starts the service, `make test` passes every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test test-sanitize test-tsan build build-release deps test-deps format clean fuzz

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build-release: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMAFORGE_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS) --target lumaforge

run: build-release
	./$(BUILD)/release/lumaforge

build: test-deps
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/test -j $(JOBS)

test: build
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

test-sanitize: test-deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMAFORGE_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE browser

# The unit and integration tests under ThreadSanitizer. The service and the fake ModelScope run as
# children of the tests and inherit TSAN_OPTIONS: a race ends the process that saw it (status 66)
# and leaves its report in $(BUILD)/tsan/races, which fails this target even when no test noticed.
TSAN_REPORTS = $(abspath $(BUILD))/tsan/races
test-tsan: test-deps
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAFORGE_TSAN=ON
	cmake --build $(BUILD)/tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(BUILD)/tsan && status=0; \
	  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$(TSAN_REPORTS)/report suppressions=$(abspath tests/tsan.supp)" \
	    ctest --output-on-failure -j $(JOBS) -L "unit|integration" || status=$$?; \
	  if ls $(TSAN_REPORTS)/report* >/dev/null 2>&1; then \
	    cat $(TSAN_REPORTS)/report*; echo "ThreadSanitizer reported races (above)"; exit 1; fi; \
	  exit $$status

# Fuzzing of the pure parsers with clang's libFuzzer (+ASan, UBSan): each target runs FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: test-deps
	$(MAKE) -C fuzz run BUILD_DIR=$(abspath $(BUILD))/fuzz FUZZ_SECONDS=$(FUZZ_SECONDS) -j $(JOBS)

# Benchmarks against reference servers (never part of make test); writes bench/RESULTS.md.
.PHONY: bench
bench:
	scripts/install-deps --bench
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMAFORGE_TESTS=ON -DLUMAFORGE_BENCH=ON $(BENCH_CMAKE_ARGS)
	cmake --build $(BUILD)/bench -j $(JOBS) --target lumaforge fake_modelscope bench_programs
	bench/run $(BUILD)/bench

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')

clean:
	rm -rf $(BUILD)
