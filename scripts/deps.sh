#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
set -eu

packages="g++ cmake make pkg-config libexpat1-dev libgtest-dev nlohmann-json3-dev
libsqlite3-dev"
[ "$#" -gt 0 ] && packages="$packages $*"

missing=""
for p in $packages; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
		missing="$missing $p"
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
