#!/bin/sh
# Writes what the fault table's rows read into OUT_DIR: machines of 20 and
# 25,000 nodes (an INVENTORY response of about 80 KiB and of about 100 MB),
# and the responses of machine-v31.json to the version probe's ENGINE
# request and to a protocol 3.1 INVENTORY request.
#   make_inputs.sh BASIL_SIM OUT_DIR
set -eu
sim=$1
out=$2
mkdir -p "$out"
"$sim" --generate 20 >"$out/machine-20.json"
"$sim" --generate 25000 >"$out/machine-25000.json"
BASIL_SIM_MACHINE="$out/machine-v31.json" "$sim" --render-inventory 3.1 >"$out/inventory-v31.xml"
printf '<?xml version="1.0"?>\n<BasilRequest protocol="1.0" method="QUERY" type="ENGINE"/>' |
	BASIL_SIM_MACHINE="$out/machine-v31.json" "$sim" >"$out/engine-v31.xml"
echo "fault table inputs in $out"
