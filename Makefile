# The two commands of the README: `make run` and `make test`; `make host` starts
# the desktop host; `make fuzz` for developers.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test test-root test-busy host build-release build-test bench fuzz clean

# Each target installs what it needs and no more (scripts/deps.sh <purpose>):
# the server alone needs no browser, desktop libraries or Node.js.
build-release:
	./scripts/deps.sh server
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_HOST=OFF
	cmake --build build/release --target quorvane-server -j $(JOBS)

run: build-release
	./build/release/apps/server/quorvane-server

# The desktop host with the server beside it, built in build/release
# (scripts/host.sh; it fails at once without a display).
host:
	@JOBS=$(JOBS) ./scripts/host.sh

# The wall time of a build that had work to do is kept for
# scripts/build-cost.sh.
build-test:
	./scripts/deps.sh test
	@start=$$(date +%s); \
	  cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON || exit 1; \
	  { cmake --build build/test -j $(JOBS); echo $$? > build/test/.build-status; } | tee build/test/.build-out; \
	  status=$$(cat build/test/.build-status); [ "$$status" = 0 ] || exit $$status; \
	  grep -q "no work to do" build/test/.build-out || echo $$(( $$(date +%s) - start )) > build/test/.build-seconds

# The tests that wait out real deadlines (label "waits", registered in
# tests/waiting) run in a ctest of their own beside the main run, whose slots
# then all go to tests that work; their report follows the main one.
# The test run's time is kept for scripts/build-cost.sh.
test: build-test
	@start=$$(date +%s); rm -f build/test/tests/waiting/run.status; \
	  ( cd build/test && ctest --test-dir tests/waiting --output-on-failure -j 16 > tests/waiting/run.log 2>&1; \
	    echo $$? > tests/waiting/run.status ) & \
	  cd build/test && ctest --output-on-failure -j $(JOBS) -LE '^waits$$'; status=$$?; wait; \
	  echo "Tests that wait out real deadlines:"; cat tests/waiting/run.log; \
	  waiting=$$(cat tests/waiting/run.status 2>/dev/null || echo 1); [ $$status -ne 0 ] || status=$$waiting; \
	  echo $$(( $$(date +%s) - start )) > .test-seconds; exit $$status

# The tests that need root (label "root"), which a run without it reports as
# skipped: through sudo for an ordinary user, leaving build/ theirs
# (scripts/test-root.sh).
test-root: build-test
	./scripts/test-root.sh $(JOBS)

# The tests three times in a row with every core busy (scripts/test-busy.sh).
test-busy:
	./scripts/test-busy.sh

bench:
	./scripts/deps.sh bench
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# The fuzz targets (fuzz/) built in build/fuzz, each run for
# FUZZ_SECONDS, FUZZ_JOBS of them at a time; fails on any finding. Not part of
# `make test` or CI.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz:
	./scripts/deps.sh fuzz
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_HOST=OFF
	cmake --build build/fuzz --target fuzzers -j $(JOBS)
	./scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf build
