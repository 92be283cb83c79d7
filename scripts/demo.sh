#!/bin/sh
# Installs what is missing, builds, and prints the status of the built-in
# demo machine through basil-sim, the development build's client.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
build/bin/basil-status
