# Entry points: `make demo` and `make test` set up everything they need.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: deps demo test tsan bench bench-ab fuzz fuzz-long soak soak-chaos build-debug build-release package clean

deps:
	./scripts/install-deps

build-release: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF
	cmake --build build/release -j $(JOBS)

build-debug: deps
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
	cmake --build build/debug -j $(JOBS)

demo: build-release
	./scripts/demo build/release

test: build-debug
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	./scripts/run-benchmarks build/bench

# The tunnel's goodput and CPU per GB before (AB_REV, by default the last
# revision before the SCTP engine was split into its parts) and now, run in
# turns so that each pair shares the machine's minute (AB_ROUNDS pairs).
bench-ab: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	./scripts/bench-ab build/bench $${AB_REV:-a3e335d} $${AB_ROUNDS:-10}

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	./scripts/run-fuzzers build/fuzz $${FUZZ_SECONDS:-20}

# Every fuzz target for FUZZ_SECONDS (10 minutes) each, one at a time; the
# inputs that reach new code are merged into fuzz/corpus/<what>/.
fuzz-long: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	./scripts/run-fuzzers --merge build/fuzz $${FUZZ_SECONDS:-600}

# The Debian package of the release program (build/package/*.deb), checked
# with lintian when it is installed (scripts/install-deps installs it).
package: build-release
	rm -f build/package/quorvane-client-agent_*.deb
	deb=$$(./packaging/build-deb build/release/apps/quorvane-client-agent build/package) && \
	if command -v lintian >/dev/null; then lintian --fail-on error,warning --info $$deb; fi && \
	echo "package: $$deb"

# The soak, not part of the tests: 100 relayed BGP sessions for 10 minutes
# with steady traffic (every byte must arrive; the agent's and workers'
# resident sets are sampled every 10 s and must not keep growing), then the
# five-minute watchdog run (the stand-in stops answering, the agent must end
# with status 1). SOAK_SECONDS and SOAK_SESSIONS change the first part.
soak: build-release
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	QV_SOAK_SECONDS=$${SOAK_SECONDS:-600} QV_SOAK_SESSIONS=$${SOAK_SESSIONS:-100} \
	  build/bench/bench/bgp/bench_bgp_relay --benchmark_filter=BM_RelaySoak --benchmark_counters_tabular=true
	./scripts/demo build/release soak

# The chaos test with 8 MiB each way (make test moves 2 MiB; CHAOS_BYTES
# changes it): frames lost, doubled and reordered, backend connections cut
# and stalled, for some minutes. Much more cannot pass: a tunnel kept
# saturated under this loss for five minutes fails the agent's health check
# (README, "Performance", loss recovery).
soak-chaos: build-debug
	QV_CHAOS_BYTES=$${CHAOS_BYTES:-8388608} build/debug/tests/tunnel/chaos_lab_tests --gtest_filter='Chaos.*'

clean:
	rm -rf build
