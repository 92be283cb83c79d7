#!/bin/sh
# Runs one row of the fault table and judges what the program did.
#
#   run_row.sh [OPTIONS] -- PROGRAM [ARGUMENT...]
#
#   --env VAR=VALUE   put VAR in the program's environment (repeatable)
#   --close FDS       start the program with these of descriptors 0, 1 and 2
#                     closed, e.g. "0,2" (the others: stdin /dev/null,
#                     stdout and stderr captured)
#   --status N        the exit status it must end with
#   --out RE          a line of standard output must match RE (repeatable)
#   --out-empty       standard output must be empty
#   --err RE          the next line of standard error must match RE; the
#                     --err patterns match the lines in order, one each,
#                     and no other line may appear (none: stderr is empty)
#   --err-optional RE as --err, but the line may be absent
#   --valgrind        run the program under valgrind memcheck, which must
#                     report no error and no leak
#   --client PATH     the client path, for @CLIENT@ in the patterns
#
# Patterns are extended regular expressions (grep -E) in which @PROG@ stands
# for the program's name and @CLIENT@ for the client path.  SIGPIPE is at
# its default disposition in the program, whatever ctest was started with.
set -u
set -f

envs=""
close=""
status=0
outs=""
out_empty=0
errs=""
valgrind=0
client=""
nl='
'
while [ "$#" -gt 0 ]; do
	case $1 in
	--env) envs="$envs$2$nl"; shift 2 ;;
	--close) close=$2; shift 2 ;;
	--status) status=$2; shift 2 ;;
	--out) outs="$outs$2$nl"; shift 2 ;;
	--out-empty) out_empty=1; shift ;;
	--err) errs="$errs=$2$nl"; shift 2 ;;
	--err-optional) errs="$errs?$2$nl"; shift 2 ;;
	--valgrind) valgrind=1; shift ;;
	--client) client=$2; shift 2 ;;
	--) shift; break ;;
	*) echo "run_row.sh: unknown option $1" >&2; exit 2 ;;
	esac
done
[ "$#" -gt 0 ] || { echo "run_row.sh: no program" >&2; exit 2; }

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
prog=$(basename "$1")

quote_re() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }
expand() {
	printf '%s' "$1" | sed -e "s/@PROG@/$(quote_re "$prog" | sed 's/[\&/]/\\&/g')/g" \
		-e "s/@CLIENT@/$(quote_re "$client" | sed 's/[\&/]/\\&/g')/g"
}

# The command line: env with the row's variables and SIGPIPE pinned, then
# the program (under valgrind when asked), then the redirections.
if [ "$valgrind" -eq 1 ]; then
	set -- valgrind -q --log-file="$tmp/valgrind.log" --error-exitcode=97 \
		--leak-check=full --show-leak-kinds=definite,indirect,possible \
		--errors-for-leak-kinds=definite,indirect,possible "$@"
fi
old_ifs=$IFS
IFS=$nl
for e in $envs; do set -- "$e" "$@"; done
IFS=$old_ifs
set -- env --default-signal=PIPE "$@"

# The redirections, expanded by the eval below.
# shellcheck disable=SC2016
{
	stdin='0</dev/null' stdout='1>"$tmp/out"' stderr='2>"$tmp/err"'
}
case ",$close," in *,0,*) stdin='0<&-' ;; esac
case ",$close," in *,1,*) stdout='1>&-' ;; esac
case ",$close," in *,2,*) stderr='2>&-' ;; esac
: >"$tmp/out"
: >"$tmp/err"
(eval "exec \"\$@\" $stdin $stdout $stderr")
rc=$?

failed=0
fail() { echo "FAIL: $*"; failed=1; }

[ "$rc" -eq "$status" ] || fail "exit status $rc, expected $status"
if [ "$valgrind" -eq 1 ] && [ -s "$tmp/valgrind.log" ]; then
	fail "valgrind reported:"
	cat "$tmp/valgrind.log"
fi

if [ "$out_empty" -eq 1 ] && [ -s "$tmp/out" ]; then
	fail "standard output is not empty"
fi
IFS=$nl
for re in $outs; do
	grep -Eq -- "$(expand "$re")" "$tmp/out" || fail "no line of standard output matches: $re"
done
IFS=$old_ifs

# Standard error, line by line against the patterns in order.
pending=$errs
while IFS= read -r line || [ -n "$line" ]; do
	matched=0
	while [ -n "$pending" ]; do
		entry=${pending%%"$nl"*}
		pending=${pending#*"$nl"}
		kind=${entry%"${entry#?}"}
		re=$(expand "${entry#?}")
		if printf '%s\n' "$line" | grep -Eq -- "$re"; then
			matched=1
			break
		fi
		[ "$kind" = "?" ] || { fail "standard error line '$line' does not match: ${entry#?}"; break; }
	done
	[ "$matched" -eq 1 ] || { [ "$failed" -eq 1 ] || fail "unexpected standard error line: $line"; break; }
done <"$tmp/err"
IFS=$nl
for entry in $pending; do
	[ "${entry%"${entry#?}"}" = "?" ] || fail "no standard error line for: ${entry#?}"
done
IFS=$old_ifs

if [ "$failed" -ne 0 ]; then
	echo "--- command: $*"
	echo "--- standard output:"; head -c 4000 "$tmp/out"
	echo "--- standard error:"; head -c 4000 "$tmp/err"
	exit 1
fi
echo "ok: exit status $rc"
