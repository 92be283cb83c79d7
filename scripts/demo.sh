#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building needs, builds, and prints the status of the
# built-in demo machine through basil-sim, the development build's client.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build
# The tests need what the build set leaves out (GoogleTest); test.sh turns
# them on again in the same build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build -j "${JOBS:-$(nproc)}"
build/bin/basil-status
