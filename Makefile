# Every target sets itself up: missing Debian packages are installed first.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: setup build test demo asan deb clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The whole suite: the normal build, then again under ASan and UBSan, then
# the fuzzers for a short bounded time.
test: setup
	@bash scripts/test.sh

demo: build
	@bash scripts/demo.sh $(BUILD) $(ARGS)

# The Debian packages (build dependencies installed with apt-get first), in
# build-deb/.
deb:
	@bash scripts/deb.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz build-deb
