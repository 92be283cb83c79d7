#!/bin/sh
# check_timeout.sh BASIL [SIM]: a client that never answers is ended within the
# timeout plus one second, at the ENGINE query and, with the protocol
# given, at the INVENTORY query; the run ends with status 1 and a message
# naming the client, the query and the time; the client is gone.  With
# SIM, --timeout 0 waits for a client that is slow to answer.
set -u
basil=$1
sim=${2:-}
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
client=$tmp/hanging-client
cat >"$client" <<EOS
#!/bin/sh
echo \$\$ >"$tmp/pid"
exec sleep 100
EOS
chmod +x "$client"
failed=0

check() { # what, protocol option...
	what=$1
	shift
	rm -f "$tmp/pid"
	start=$(date +%s.%N)
	"$basil" --client "$client" --timeout 1 "$@" summary >"$tmp/out" 2>"$tmp/err"
	rc=$?
	end=$(date +%s.%N)
	if [ "$rc" -ne 1 ]; then echo "FAIL: $what: status $rc"; failed=1; fi
	if ! awk -v s="$start" -v e="$end" 'BEGIN { exit !(e - s <= 2.0) }'; then
		echo "FAIL: $what: took $(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }') s"
		failed=1
	fi
	if ! grep -q "basil: '$client' did not answer the $what in 1 s" "$tmp/err"; then
		echo "FAIL: $what: message"; cat "$tmp/err"; failed=1
	fi
	if [ -s "$tmp/out" ]; then echo "FAIL: $what: output"; failed=1; fi
	pid=$(cat "$tmp/pid" 2>/dev/null)
	if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
		echo "FAIL: $what: client $pid still there"; kill "$pid"; failed=1
	fi
}

check "ENGINE query"
check "INVENTORY query" --protocol 3.1

# --timeout 0 waits for ever: a client that answers after two seconds is
# waited for, at the probe and at the INVENTORY query.
if [ -n "${sim:-}" ]; then
	slow=$tmp/slow-client
	printf '#!/bin/sh\nsleep 2\nexec "%s" "$@"\n' "$sim" >"$slow"
	chmod +x "$slow"
	out=$("$basil" --client "$slow" --timeout 0 free --count 2>"$tmp/err")
	rc=$?
	if [ "$rc" -ne 0 ] || [ "$out" != 6 ]; then
		echo "FAIL: --timeout 0: status $rc, '$out'"; cat "$tmp/err"; failed=1
	fi
fi
[ "$failed" -eq 0 ] && echo "timeouts hold"
exit "$failed"
