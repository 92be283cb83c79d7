#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building needs, builds, and prints the status of the
# built-in demo machine through basil-sim, the development build's client.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "${JOBS:-$(nproc)}"
build/bin/basil-status
