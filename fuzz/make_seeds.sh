#!/bin/sh
# Writes the seed corpus fuzz/corpus/FAMILY/: a valid response of each
# family at each protocol version (the inventories rendered by basil-sim from
# seed_machine.json, the rest written here), an ALPS failure per family, and
# a success that carries a Message.  The files are committed; run this
# again after changing it:
#   fuzz/make_seeds.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
sim=${1:?usage: make_seeds.sh BUILD_DIR}/bin/basil-sim
corpus="$here/corpus"

# response PROTOCOL METHOD BODY: a successful response around BODY.
response() {
	printf '<?xml version="1.0"?>\n<BasilResponse protocol="%s">\n' "$1"
	printf ' <ResponseData status="SUCCESS" method="%s">\n%s\n' "$2" "$3"
	printf ' </ResponseData>\n</BasilResponse>\n'
}

# failure PROTOCOL METHOD SOURCE CLASS: an ALPS failure with a Message.
failure() {
	printf '<?xml version="1.0"?>\n<BasilResponse protocol="%s">\n' "$1"
	printf ' <ResponseData status="FAILURE" method="%s" error_class="%s" error_source="%s">\n' \
		"$2" "$4" "$3"
	printf '  <Message severity="ERROR">  request &amp; reply\n   failed: &#x6E;ode down</Message>\n'
	printf ' </ResponseData>\n</BasilResponse>\n'
}

protocol() { [ "$1" = v10 ] && echo 1.0 || echo 1.1; }

rm -rf "$corpus"
mkdir -p "$corpus"/engine "$corpus"/inventory_full "$corpus"/inventory_brief \
	"$corpus"/reserve "$corpus"/confirm "$corpus"/release

for v in v10 v11 v12 v31; do
	p=$(protocol $v)
	case $v in
	v10) engine=1.0.0 ;; v11) engine=1.1.0 ;; v12) engine=1.2.0 ;; v31) engine=3.1.0 ;;
	esac
	response "$p" QUERY "  <Engine name=\"ALPS\" version=\"$engine\" basil_support=\"1.0,1.1,1.2,3.1\"/>" \
		>"$corpus/engine/${v}_engine.xml"

	dotted=$(echo "$v" | sed 's/v\(.\)\(.\)/\1.\2/')
	BASIL_SIM_MACHINE="$here/seed_machine.json" "$sim" --render-inventory "$dotted" \
		>"$corpus/inventory_full/${v}_inventory.xml"
	cp "$corpus/inventory_full/${v}_inventory.xml" "$corpus/inventory_brief/${v}_inventory.xml"

	if [ $v = v31 ]; then
		response "$p" RESERVE '  <Reserved reservation_id="42" admin_cookie="0" alloc_cookie="0">
   <ReservedNodeArray>
    <ReservedNode node_id="5"/>
    <ReservedNode node_id="3"/>
    <ReservedNode node_id="4"/>
    <ReservedNode node_id="3"/>
    <ReservedNode node_id="0x10"/>
   </ReservedNodeArray>
  </Reserved>' >"$corpus/reserve/${v}_reserved.xml"
		response "$p" CONFIRM '  <Confirmed reservation_id="42" pagg_id="4242"/>' \
			>"$corpus/confirm/${v}_confirmed.xml"
		response "$p" RELEASE '  <Released reservation_id="052" claims="0"/>' \
			>"$corpus/release/${v}_released.xml"
	else
		response "$p" RESERVE '  <Reserved reservation_id="42" admin_cookie="0" alloc_cookie="0"/>' \
			>"$corpus/reserve/${v}_reserved.xml"
		response "$p" CONFIRM '  <Confirmed/>' >"$corpus/confirm/${v}_confirmed.xml"
		response "$p" RELEASE '  <Released/>' >"$corpus/release/${v}_released.xml"
	fi
done

response 1.1 QUERY '  <Message severity="WARNING">engine is  busy</Message>
  <Engine name="ALPS" version="3.1.0" basil_support="3.1"/>' >"$corpus/engine/v31_engine_message.xml"
failure 1.0 QUERY BACKEND PERMANENT >"$corpus/engine/v10_engine_failure.xml"
failure 1.1 QUERY SYSTEM TRANSIENT >"$corpus/inventory_full/v11_inventory_failure.xml"
failure 1.1 QUERY SYNTAX PERMANENT >"$corpus/inventory_brief/v31_inventory_failure.xml"
failure 1.1 RESERVE BACKEND TRANSIENT >"$corpus/reserve/v31_reserve_failure.xml"
failure 1.1 CONFIRM INTERNAL PERMANENT >"$corpus/confirm/v12_confirm_failure.xml"
failure 1.0 RELEASE NOSUCHSOURCE PERMANENT >"$corpus/release/v10_release_failure.xml"

find "$corpus" -type f | sort | while read -r f; do
	printf '%8d %s\n' "$(wc -c <"$f")" "${f#"$here"/}"
done
