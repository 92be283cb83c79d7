#!/bin/sh
# check_watch_tmux.sh BASIL SIM MACHINE: basil map --watch 1 in a real
# terminal (tmux) against basil-sim.  Between refreshes a reservation is
# made (basil reserve, into the simulator's state) and a node marked DOWN
# (in the machine description, which basil-sim reads at every run); the
# pane must show both, their lines marked.  Then Ctrl-C during a fetch must
# end the client (no process of it left), leave the alternate screen, show
# the cursor again and leave the terminal sane.  A client that fails keeps
# the last good picture on the screen, its header saying STALE and why,
# until a fetch succeeds again.  Prints "watch works".
set -u
basil=$1 sim=$2 machine=$3
dir=$(mktemp -d /tmp/basil-watch.XXXXXX)
sock=basil-watch-$$
cleanup() {
	tmux -L "$sock" kill-server 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT
fail() {
	echo "FAIL: $*"
	tmux -L "$sock" capture-pane -p -t w 2>/dev/null | sed 's/^/| /'
	exit 1
}

cp "$machine" "$dir/machine.json"
# The client: basil-sim, slowed down while $dir/slow exists, so that a
# Ctrl-C comes in the middle of a fetch.  Its command line names $dir,
# which finds what is left of it.
cat > "$dir/client" <<EOF
#!/bin/sh
[ -e "$dir/slow" ] && sleep 30
if [ -e "$dir/fail" ]; then
	cat > /dev/null
	echo "the backend is away" >&2
	exit 3
fi
exec "$sim" "\$@"
EOF
chmod +x "$dir/client"
env="BASIL_SIM_MACHINE=$dir/machine.json BASIL_SIM_STATE=$dir/state.db TZ=UTC"

# wait_for TEXT [END]: until the pane shows TEXT (a grep pattern) and END,
# by default the legend's last line, so that the checks that follow read a
# whole frame, not one half drawn.
wait_for() {
	i=0
	while [ $i -lt 150 ]; do
		tmux -L "$sock" capture-pane -p -t w > "$dir/pane" 2>/dev/null
		grep -q -- "$1" "$dir/pane" && grep -q -- "${2:-  1  UNKNOWN\$}" "$dir/pane" &&
			return 0
		sleep 0.1
		i=$((i + 1))
	done
	return 1
}

tmux -L "$sock" -f /dev/null new-session -d -s w -x 100 -y 50 \
	"env $env sh -c 'trap : INT; \"$basil\" --client \"$dir/client\" map --watch 1; echo EXIT=\$?; stty -a; sleep 60'" ||
	fail "tmux did not start"
wait_for "basil map, every 1 s: inventory at" || fail "no header line"
wait_for "^  c0n0" || fail "no map"
grep -q "^\* " "$dir/pane" && fail "the first draw marks lines"

# The machine changes: node 70 (c0-0c2s1n2) goes DOWN, a reservation of
# eight nodes is made.
# The marks last until the next draw: each change is looked for alone.
sed 's/"id": "61",/"id": "70", "state": "DOWN"}, {"id": "61",/; s/62-95/62-69,71-95/' \
	"$dir/machine.json" > "$dir/m2" && mv "$dir/m2" "$dir/machine.json"
wait_for "^\* c2n2  -#------" || fail "node 70's line is not marked"
grep -q "^  c2n3" "$dir/pane" || fail "an unchanged line is marked"
grep -q "^\* *# *3  DOWN" "$dir/pane" || fail "the legend does not count three DOWN nodes"
env BASIL_SIM_MACHINE="$dir/machine.json" BASIL_SIM_STATE="$dir/state.db" \
	"$basil" --client "$sim" reserve --user dave --width 8 --nppn 1 > /dev/null ||
	fail "reserve failed"
wait_for "^\*   E .*reservation .*user dave" || fail "the new reservation is not in the legend"
grep -q "^\* c0n0 .*E" "$dir/pane" || fail "the reservation's lines are not marked"
grep -q "^  c2n2" "$dir/pane" || fail "a line stays marked"

# A failing client: the last good picture stays, marked stale, and the
# next good fetch clears the mark.
touch "$dir/fail"
wait_for "STALE (" && grep -q "the backe" "$dir/pane" || fail "a failed fetch is not shown as stale"
grep -q "^\*\{0,1\} *E .*reservation .*user dave" "$dir/pane" || fail "the last good picture is gone"
# On a screen too short for the map, the stale header (wrapped over several
# rows) stays on top and the rest is counted.
tmux -L "$sock" resize-window -t w -y 20
wait_for "more lines)" " *$" || fail "a short screen does not count what is left out"
head -n 1 "$dir/pane" | grep -q "^basil map, every 1 s: STALE" ||
	fail "the stale header is scrolled away on a short screen"
tmux -L "$sock" resize-window -t w -y 50
rm "$dir/fail"
i=0
while grep -q STALE "$dir/pane"; do
	i=$((i + 1))
	[ $i -lt 50 ] || fail "a good fetch after a failed one is still shown as stale"
	sleep 0.1
	tmux -L "$sock" capture-pane -p -t w > "$dir/pane"
done

# Ctrl-C while the client is slow: the client and its sleep end.
touch "$dir/slow"
i=0
until client=$(pgrep -f "^/bin/sh $dir/client") && sleeper=$(pgrep -P "$client"); do
	i=$((i + 1))
	[ $i -lt 50 ] || fail "the slow client never ran"
	sleep 0.1
done
tmux -L "$sock" send-keys -t w C-c
wait_for "^EXIT=130" " icanon" || fail "basil did not end on Ctrl-C"
# (A zombie has ended; whether this container's init reaps it is not ours.)
for pid in $client $sleeper; do
	state=$(ps -o stat= -p "$pid")
	[ -n "$state" ] && [ "${state#Z}" = "$state" ] &&
		fail "a client is left: $(ps -o pid,stat,args -p "$pid")"
done
[ "$(tmux -L "$sock" display -p -t w '#{alternate_on}')" = 0 ] || fail "still on the alternate screen"
[ "$(tmux -L "$sock" display -p -t w '#{cursor_flag}')" = 1 ] || fail "the cursor is hidden"
grep -q -- " icanon" "$dir/pane" && grep -q -- " echo " "$dir/pane" ||
	fail "the terminal is not sane"
echo "watch works"
