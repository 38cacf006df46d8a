# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test deps build-release build-test clean

deps:
	./scripts/deps.sh

build-release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF
	cmake --build build/release --target quorvane-server -j $(JOBS)

run: build-release
	./build/release/apps/server/quorvane-server

build-test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

# The test run's time is kept for scripts/build-cost.sh.
test: build-test
	@start=$$(date +%s); cd build/test && ctest --output-on-failure -j $(JOBS); status=$$?; \
	  echo $$(( $$(date +%s) - start )) > .test-seconds; exit $$status

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
