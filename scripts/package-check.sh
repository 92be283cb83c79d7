#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian and RPM packages of the committed tree in a clean clone
# and checks them:
#  1. dpkg-buildpackage builds basil-status, libbasil0, libbasil-dev and
#     basil-sim, with /usr/bin/basil-sim as the client, so that the
#     installed tools have a client to talk to;
#  2. lintian finds no error and no warning (debian/*.lintian-overrides
#     answer the rest), each package holds what it should, only basil-sim
#     depends on SQLite, and debian/libbasil0.symbols lists exactly the
#     library's C symbols;
#  3. apt installs the packages into this machine; the installed
#     basil-status runs against the installed basil-sim, and the consumer
#     programs build against the installed libbasil-dev and run;
#  4. apt purges them, and nothing they installed is left;
#  5. rpmbuild builds the RPM packages of rpm/basil.spec, each holds what it
#     should, and rpmlint passes (rpm/basil.rpmlintrc answers its findings).
# Installs what it needs through scripts/deps.sh; removes what it installed
# (the packages, the scratch directory) however it ends.  A run killed
# before it could clean up (SIGKILL, a lost machine) leaves a note in
# /var/lib/basil-package-check; the next run purges what that run left
# before it starts.
#
#   scripts/package-check.sh        JOBS sets the build's parallelism
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh package

repo=$(pwd)
jobs=${JOBS:-$(nproc)}
packages="basil-status libbasil0 libbasil-dev basil-sim"
client=/usr/bin/basil-sim
note_dir=/var/lib/basil-package-check
note=$note_dir/leftovers
work=""
installed=""
apt="flock /var/lock/basil-deps.lock apt-get -o DPkg::Lock::Timeout=600 -qq"

fail() {
	echo "package-check.sh: $*" >&2
	exit 1
}
cleanup() {
	if [ -n "$installed" ]; then
		# shellcheck disable=SC2086
		DEBIAN_FRONTEND=noninteractive $apt purge -y $packages >/dev/null 2>&1 || true
	fi
	[ -z "$work" ] || rm -rf "$work"
	rm -f "$note"
}
# What an earlier run noted and did not live to remove: its scratch
# directory, and the packages it may have installed.
purge_leftovers() {
	[ -f "$note" ] || return 0
	old_work=$(sed -n 's/^work //p' "$note")
	echo "package-check.sh: purging what a run killed midway left (${old_work:-no directory})"
	if grep -qx installed "$note"; then
		# shellcheck disable=SC2086
		DEBIAN_FRONTEND=noninteractive $apt purge -y $packages >/dev/null 2>&1 || true
	fi
	case $old_work in /tmp/basil-package-*) rm -rf "$old_work" ;; esac
	rm -f "$note"
}

[ "$(id -u)" -eq 0 ] || fail "installing the packages needs root"
purge_leftovers
work=$(mktemp -d /tmp/basil-package-XXXXXX)
mkdir -p "$note_dir"
echo "work $work" >"$note"
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
for p in $packages; do
	if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		fail "$p is installed already; remove it first (apt-get purge $packages)"
	fi
done

commit=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
	echo "package-check.sh: uncommitted changes are not in the packages"
src="$work/basil"
git clone -q --no-checkout "$repo" "$src"
git -C "$src" checkout -q "$commit"
version=$(sed -n 's/^#define BASIL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
	"$src/include/basil.h" | paste -sd.)
debversion=$(cd "$src" && dpkg-parsechangelog -S Version)
rpmversion=$(sed -n 's/^Version: *//p' "$src/rpm/basil.spec")
[ "${debversion%-*}" = "$version" ] ||
	fail "debian/changelog is at $debversion, include/basil.h at $version"
[ "$rpmversion" = "$version" ] || fail "rpm/basil.spec is at $rpmversion, include/basil.h at $version"
# The basil program and the library's manual page are packaged where the
# source has them.
has_basil=""
[ -f "$src/basil/CMakeLists.txt" ] && has_basil=yes
has_man3=""
[ -f "$src/man/libbasil.3.in" ] && has_man3=yes

# holds LISTING FILE...: each FILE is a line of LISTING.
holds() {
	listing=$1
	shift
	for f in "$@"; do
		grep -qx -- "$f" "$listing" || fail "$(basename "$listing" .list) lacks $f"
	done
}

echo "== Debian packages of $commit (client $client)"
(cd "$src" && BASIL_CLIENT_PATH=$client DEB_BUILD_OPTIONS="parallel=$jobs" \
	dpkg-buildpackage -us -uc -b) >"$work/deb-build.log" 2>&1 ||
	{ tail -60 "$work/deb-build.log"; fail "dpkg-buildpackage failed"; }
deb() { ls "$work/${1}_${debversion}_"*.deb; }

echo "== lintian"
# One run shows everything, overridden tags with their reasons too; the
# verdict is read from it, as --fail-on would count the overridden ones.
lintian --fail-on none --display-info --show-overrides \
	"$work/basil_${debversion}_"*.changes >"$work/lintian.log" 2>&1 ||
	{ cat "$work/lintian.log"; fail "lintian failed"; }
grep -v 'running with root privileges' "$work/lintian.log" || true
! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"

echo "== package contents"
for p in $packages; do
	dpkg-deb -c "$(deb "$p")" | awk '{print $6}' | sed 's,^\./,/,; s, ->.*,,' >"$work/$p.list"
done
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$triplet
holds "$work/basil-status.list" /usr/bin/basil-status /usr/share/man/man1/basil-status.1.gz \
	/usr/share/doc/basil-status/copyright /usr/share/doc/basil-status/changelog.Debian.gz \
	/usr/share/doc/basil-status/README.Debian
[ -z "$has_basil" ] || holds "$work/basil-status.list" /usr/bin/basil /usr/share/man/man1/basil.1.gz \
	/usr/share/bash-completion/completions/basil
# basil serve's unit and its settings, where debhelper puts them.
if [ -f "$src/debian/basil-status.basil-serve.service" ]; then
	grep -Eqx '(/usr)?/lib/systemd/system/basil-serve.service' "$work/basil-status.list" ||
		fail "basil-status lacks the unit basil-serve.service"
	holds "$work/basil-status.list" /etc/default/basil-serve
fi
holds "$work/libbasil0.list" "$lib/libbasil.so.0" "$lib/libbasil.so.$version" \
	/usr/share/doc/libbasil0/copyright
holds "$work/libbasil-dev.list" /usr/include/basil.h "$lib/libbasil.a" "$lib/libbasil.so" \
	"$lib/pkgconfig/basil.pc" "$lib/cmake/basil/basilConfig.cmake" \
	"$lib/cmake/basil/basilTargets.cmake"
[ -z "$has_man3" ] || holds "$work/libbasil-dev.list" /usr/share/man/man3/libbasil.3.gz
holds "$work/basil-sim.list" /usr/bin/basil-sim /usr/share/man/man1/basil-sim.1.gz
for p in $packages; do
	depends=$(dpkg-deb -f "$(deb "$p")" Depends)
	echo "$p: $depends"
	case $p:$depends in
	basil-sim:*libsqlite3*) ;;
	basil-sim:*) fail "basil-sim does not depend on libsqlite3" ;;
	*libsqlite3*) fail "$p depends on SQLite" ;;
	esac
done
dpkg-deb -f "$(deb libbasil-dev)" Depends | grep -q "libbasil0 (= $debversion)" ||
	fail "libbasil-dev does not depend on libbasil0 (= $debversion)"

echo "== symbols"
so=$(ls "$src/debian/libbasil0/$lib"/libbasil.so.0.*)
nm -D --defined-only "$so" | awk '$3 !~ /^_Z/ {sub(/@.*/, "", $3); print $3}' | sort >"$work/exported"
sed -n 's/^ \([^@ ]*\)@.*/\1/p' "$src/debian/libbasil0.symbols" | sort >"$work/listed"
comm -3 "$work/exported" "$work/listed" >"$work/symbols.diff"
if [ -s "$work/symbols.diff" ]; then
	echo "exported but not listed (left) and listed but not exported (right):"
	cat "$work/symbols.diff"
	fail "debian/libbasil0.symbols is not the library's; run scripts/update-symbols.sh"
fi
echo "$(wc -l <"$work/listed") C symbols, as listed"

echo "== install"
installed=yes
echo installed >>"$note"
# shellcheck disable=SC2046,SC2086
DEBIAN_FRONTEND=noninteractive $apt install -y --no-install-recommends \
	$(for p in $packages; do deb "$p"; done) >/dev/null
for p in $packages; do
	dpkg-query -L "$p" >"$work/$p.installed"
done
out=$(TZ=UTC /usr/bin/basil-status) || fail "the installed basil-status failed"
echo "$out"
echo "$out" | head -1 | grep -q ', BASIL [0-9.]*, .*avail/batch/total: ' ||
	fail "unexpected report from the installed basil-status"
if [ -n "$has_basil" ]; then
	/usr/bin/basil --version || fail "the installed basil failed"
fi
# Installed, not enabled: a site names its client first.
for w in /etc/systemd/system/*.wants/basil-serve.service; do
	[ ! -e "$w" ] || fail "basil-serve.service is enabled at install: $w"
done
TZ=UTC sh "$src/tests/consumer/run.sh" --system >"$work/consumers.log" 2>&1 ||
	{ cat "$work/consumers.log"; fail "the consumers failed against the installed packages"; }
cat "$work/consumers.log"
grep -q "linked with the shared library" "$work/consumers.log" ||
	fail "the consumers did not link the installed shared library"

echo "== remove"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $apt purge -y $packages >/dev/null
installed=""
left=""
for p in $packages; do
	status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || echo not-installed)
	[ "$status" = not-installed ] || fail "$p is still $status"
	while IFS= read -r f; do
		[ -e "$f" ] || [ -L "$f" ] || continue
		# Directories the packages shared with others stay.
		if [ -d "$f" ] && dpkg-query -S "$f" >/dev/null 2>&1; then
			continue
		fi
		[ "$f" = "/." ] || left="$left $f"
	done <"$work/$p.installed"
done
[ -z "$left" ] || fail "left after removal:$left"
echo "removed, nothing left"

echo "== RPM packages"
top="$work/rpmbuild"
mkdir -p "$top/SOURCES"
git -C "$src" archive --format=tar.gz --prefix="basil-$version/" \
	-o "$top/SOURCES/basil-$version.tar.gz" "$commit"
# Debian's rpm runs its man page compressor with dash, which it needs bash for.
rpmbuild -bb --nodeps --define "_topdir $top" --define "_smp_mflags -j$jobs" \
	--define "__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}" \
	"$src/rpm/basil.spec" >"$work/rpm-build.log" 2>&1 ||
	{ tail -60 "$work/rpm-build.log"; fail "rpmbuild failed"; }
rpm_of() { ls "$top/RPMS/"*/"$1-$version-"*.rpm; }
for p in basil-status libbasil0 libbasil-devel basil-sim; do
	rpm -qlp "$(rpm_of "$p")" 2>/dev/null >"$work/$p.list"
	requires=$(rpm -qp --requires "$(rpm_of "$p")" 2>/dev/null)
	case $p:$requires in
	basil-sim:*libsqlite3*) ;;
	basil-sim:*) fail "the basil-sim RPM does not require SQLite" ;;
	*libsqlite3*) fail "the $p RPM requires SQLite" ;;
	esac
done
rlib=$(rpm --eval '%{_libdir}')
holds "$work/basil-status.list" /usr/bin/basil-status /usr/share/man/man1/basil-status.1.gz
[ -z "$has_basil" ] || holds "$work/basil-status.list" /usr/bin/basil /usr/share/man/man1/basil.1.gz
holds "$work/libbasil0.list" "$rlib/libbasil.so.0" "$rlib/libbasil.so.$version"
holds "$work/libbasil-devel.list" /usr/include/basil.h "$rlib/libbasil.a" "$rlib/libbasil.so" \
	"$rlib/pkgconfig/basil.pc" "$rlib/cmake/basil/basilConfig.cmake"
[ -z "$has_man3" ] || holds "$work/libbasil-devel.list" /usr/share/man/man3/libbasil.3.gz
holds "$work/basil-sim.list" /usr/bin/basil-sim /usr/share/man/man1/basil-sim.1.gz
echo "RPM contents as expected"

echo "== rpmlint"
rpmlint -r "$src/rpm/basil.rpmlintrc" "$top/RPMS/"*/*.rpm "$src/rpm/basil.spec" ||
	fail "rpmlint reports findings that rpm/basil.rpmlintrc does not answer"

echo "package-check.sh: packages built, checked, installed, run and removed"
