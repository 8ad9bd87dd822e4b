# make serve  - install what is missing, build, migrate db.sqlite3, load the
#               demo catalogue into an empty one and serve on 127.0.0.1:8000
# make test   - install what is missing, build with sanitizers, run every test

SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
JOBS ?= 2
HOST ?= 127.0.0.1
PORT ?= 8000

# Exactly what the build and the tests use, from Debian's packages.
APT_PACKAGES := build-essential cmake ninja-build pkg-config git \
	libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev \
	libcurl4-openssl-dev libssl-dev libsodium-dev libspdlog-dev libfmt-dev \
	libinih-dev libgtest-dev libgmock-dev
# Only for the benchmarks in bench/.
BENCH_PACKAGES := wrk nginx-light hyperfine curl bc

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Builds share two cores: one build at a time, whoever starts it.
LOCK := flock /tmp/ruxa-installer-build.lock

.PHONY: deps bench-deps build build-debug test serve format clean

define install_missing
	@missing=$$(for p in $(1); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
		echo "Installing:" $$missing; \
		$(SUDO) apt-get update -q && \
		DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing,$(APT_PACKAGES))

bench-deps: deps
	$(call install_missing,$(BENCH_PACKAGES))

build: deps
	@cmake -S $(ROOT) -B $(ROOT)/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(LOCK) cmake --build $(ROOT)/build/release -j $(JOBS) --target ruxa-installer

build-debug: deps
	@cmake -S $(ROOT) -B $(ROOT)/build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUXA_SANITIZE=ON >/dev/null
	$(LOCK) cmake --build $(ROOT)/build/debug -j $(JOBS)

test: build-debug build
	cd $(ROOT)/build/debug && ctest --output-on-failure -j $(JOBS)

serve: build
	cd $(ROOT) && ./manage migrate
	cd $(ROOT) && ./manage load_catalogue --if-empty
	@# The demo's configuration files live under var/; their directories must exist.
	cd $(ROOT)/etc && find . -mindepth 1 -type d -exec mkdir -p '$(ROOT)/{}' \;
	cd $(ROOT) && ./run --paste deploy.ini --host $(HOST) --port $(PORT)

format:
	clang-format -i $$(git -C $(ROOT) ls-files '*.cpp' '*.h')

clean:
	rm -rf $(ROOT)/build
