#!/bin/sh
# check_client_ends.sh BASIL: what a client writes to its standard error
# before it fails is shown with basil's message, cleaned for the terminal;
# basil ended by SIGTERM or SIGHUP ends its client and what the client
# started; a SIGHUP ignored when basil starts stays ignored.
set -u
basil=$1
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

esc=$(printf '\033')
cat >"$tmp/failing-client" <<EOS
#!/bin/sh
cat >/dev/null
echo "apbasil: can not reach the SDB" >&2
printf 'second line with ${esc}[31mcolour\n' >&2
exit 3
EOS
chmod +x "$tmp/failing-client"
"$basil" --client "$tmp/failing-client" --protocol 3.1 summary >"$tmp/out" 2>"$tmp/err"
rc=$?
[ "$rc" -eq 1 ] || fail "failing client: status $rc"
grep -q "^basil: the client's standard error ended with:$" "$tmp/err" || fail "no stderr heading"
grep -q "^basil:   apbasil: can not reach the SDB$" "$tmp/err" || fail "no first stderr line"
grep -q "^basil:   second line with ?\[31mcolour$" "$tmp/err" || fail "second line not cleaned"
grep -q "$esc" "$tmp/err" && fail "an escape reached standard error"

# A wrapper that starts a child of its own and waits: both must end.
cat >"$tmp/wrapper-client" <<EOS
#!/bin/sh
echo \$\$ >"$tmp/wrapper.pid"
sleep 100 &
echo \$! >"$tmp/child.pid"
wait
EOS
chmod +x "$tmp/wrapper-client"
for sig in TERM HUP; do
	rm -f "$tmp/wrapper.pid" "$tmp/child.pid"
	"$basil" --client "$tmp/wrapper-client" --timeout 0 summary >/dev/null 2>&1 &
	pid=$!
	i=0
	while [ ! -s "$tmp/child.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
	[ -s "$tmp/child.pid" ] || { fail "$sig: the client did not start"; kill -9 $pid; continue; }
	kill -$sig $pid
	wait $pid
	rc=$?
	[ "$rc" -gt 128 ] || fail "$sig: basil ended with status $rc, not by the signal"
	i=0
	while [ $i -lt 40 ]; do
		kill -0 "$(cat "$tmp/wrapper.pid")" 2>/dev/null || kill -0 "$(cat "$tmp/child.pid")" 2>/dev/null || break
		sleep 0.05
		i=$((i + 1))
	done
	kill -0 "$(cat "$tmp/wrapper.pid")" 2>/dev/null && fail "$sig: the client was left running"
	kill -0 "$(cat "$tmp/child.pid")" 2>/dev/null && fail "$sig: the client's child was left running"
	kill -9 "$(cat "$tmp/wrapper.pid")" "$(cat "$tmp/child.pid")" 2>/dev/null
done

# nohup's ignored SIGHUP is kept: basil goes on and the timeout ends it.
rm -f "$tmp/wrapper.pid" "$tmp/child.pid"
nohup "$basil" --client "$tmp/wrapper-client" --timeout 2 summary >/dev/null 2>"$tmp/nohup.err" &
pid=$!
i=0
while [ ! -s "$tmp/child.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
kill -HUP $pid
wait $pid
rc=$?
[ "$rc" -eq 1 ] || fail "ignored SIGHUP: status $rc, not the timeout's 1"
kill -9 "$(cat "$tmp/wrapper.pid")" "$(cat "$tmp/child.pid")" 2>/dev/null

[ $failed -eq 0 ] && echo "clients end with basil"
