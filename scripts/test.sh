#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what the tests need, builds, and runs every test.  JOBS sets the
# parallelism of the build and of the suite (default: the machine's cores).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build -j "${JOBS:-$(nproc)}"
ctest --test-dir build --output-on-failure -j "${JOBS:-$(nproc)}"
