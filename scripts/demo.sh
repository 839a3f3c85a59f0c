#!/usr/bin/env bash
# The main job: a local demo on loopback. Installs what the build needs,
# builds in Release, starts a private slapd with the test name directory
# plus entries for the test servers, a message-queue test server (with a
# publisher), an ONC RPC test server and the kosp demo server kospdemo,
# gives the first two the demo's properties, then runs the Python client
# examples/demo.py, which lists names and writes and reads values of
# several types over all three protocols (kospdemo through the directory's
# kosp facility KOSPDEMO). Then examples/kosp_example reads and writes the
# kosp properties through ExecLinkEx.
#
#   bash scripts/demo.sh            the demo, then everything stops
#   bash scripts/demo.sh --serve    only the servers: prints the export
#                                   lines a shell needs to reach them and
#                                   keeps them running until Ctrl-C
#
# Everything started here is stopped on exit; rpcbind too when the demo
# started it (one that was running already is left running).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SERVE=0
case ${1:-} in
  "") ;;
  --serve) SERVE=1 ;;
  *) echo "usage: bash scripts/demo.sh [--serve]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh

BUILD=${VARIM_DEMO_BUILD:-$ROOT/build/demo}
PYTHON=/usr/bin/python3
# The build's output goes to a log, shown only when the build fails.
mkdir -p "$BUILD"
echo "demo: building in $BUILD (a few minutes the first time)"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVARIM_TESTS=ON -DVARIM_SANITIZE=OFF \
         -DPython3_EXECUTABLE="$PYTHON" &&
       cmake --build "$BUILD" -j"$(nproc)" --target pyvarim pyvarim_seed varim_zmq_test_server \
         varim_rpc_test_server kospdemo kosp_example; } >"$BUILD/demo-build.log" 2>&1; then
  cat "$BUILD/demo-build.log" >&2
  echo "demo: the build failed (log above, also in $BUILD/demo-build.log)" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/varim-demo-XXXXXX)
pids=()
rpcbind_pid=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -d $WORK/slapd ]] && bash "$ROOT/tests/fixtures/slapd/slapd.sh" stop "$WORK/slapd" >/dev/null 2>&1 || true
  # Only the rpcbind this demo started.
  [[ -n $rpcbind_pid ]] && kill "$rpcbind_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for a line "<key> <number>" in a server's output and prints the number.
wait_for_number() {
  local file=$1 key=$2
  for _ in $(seq 100); do
    local n
    n=$(awk -v k="$key" '$1 == k { print $2; exit }' "$file" 2>/dev/null || true)
    if [[ -n $n ]]; then echo "$n"; return 0; fi
    sleep 0.1
  done
  echo "demo: server did not report $key (see $file)" >&2
  return 1
}

# Message-queue server with a publisher of DEMO/DEV/ZMQ/COUNTER; it takes
# the demo's properties on its control input.
mkfifo "$WORK/zmq.in"
"$BUILD/tests/fixtures/zmq/varim_zmq_test_server" --names INT_VALUE,DOUBLE_VALUE,TEXT_VALUE,SPECTRUM,CAMERA,BEAM_SPECTRUM,HISTORY \
  --publish-port 0 --publish DEMO/DEV/ZMQ/COUNTER --publish-ms 200 --control <"$WORK/zmq.in" >"$WORK/zmq.out" 2>&1 &
pids+=($!)
exec 3>"$WORK/zmq.in"
zmq_port=$(wait_for_number "$WORK/zmq.out" port)
pub_port=$(wait_for_number "$WORK/zmq.out" publish_port)

# ONC RPC server, registered with the local rpcbind (started when none
# runs, and then stopped again at the end).
RPCBIND_PIDFILE="$WORK/rpcbind.pid" bash "$ROOT/tests/fixtures/rpc/start_rpcbind.sh"
[[ -s $WORK/rpcbind.pid ]] && rpcbind_pid=$(cat "$WORK/rpcbind.pid")
program=$(( 0x2E000000 + ($$ & 0xFFFF) ))
"$BUILD/tests/fixtures/rpc/varim_rpc_test_server" --program "$program" \
  --names INT_VALUE,DOUBLE_VALUE,TEXT_VALUE,SPECTRUM >"$WORK/rpc.out" 2>&1 &
pids+=($!)
wait_for_number "$WORK/rpc.out" READY >/dev/null

# The kosp demo server on a free port offset, found through name files of
# a temporary home; its context KOSPDEMO is a kosp facility of the directory.
mkdir -p "$WORK/kosp"
offset=$("$PYTHON" -c 'import socket
for o in range(21000, 60000, 97):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); t = socket.socket()
    try:
        u.bind(("", 9003 + o)); t.bind(("", 8503 + o)); print(o); break
    except OSError: pass
    finally: u.close(); t.close()')
# The demo's alarm watch: a set point above 100 raises "too high" on DEV1.
printf 'LOCAL_NAME,DEVICE_NAME,PROPERTY,SIZE,FORMAT,SEVERITY,HIGH,HIGHWARN,LOW,LOWWARN\nDEMEQM,DEV1,SETPOINT,1,double,10,100,90,-1000,-900\n' >"$WORK/kosp/almwatch.csv"
# Its multicasts go out on loopback, where the clients below listen
# (KOSP_MCAST_INTERFACE as exported for them), not through the default route.
# Its console socket is this run's own: two demos on one host each keep one.
KOSP_MCAST_INTERFACE=127.0.0.1 FEC_HOME="$WORK/kosp" FEC_LOG="$WORK/kosp" KOSP_IPC_DIR="$WORK/kosp" \
  "$BUILD/examples/kospdemo" DEMOFEC KOSPDEMO "$offset" >"$WORK/kosp/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$WORK/kosp/server.out" && break; sleep 0.1; done
# The server publishes its network data (NETDEMO's NETCOUNTER) under the
# current multicast rules: its address line says so, or clients would wait
# on the legacy group.
printf 'NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,KOSPDEMO\nNETDEMO,DEMOFEC,NETEQM,KOSPDEMO\n' >"$WORK/kosp/eqpdbase.csv"
printf 'FEC_NAME,IP_ADDR,PORT_OFFSET,KOSP_PROTOCOL,MCAST_RULES\nDEMOFEC,127.0.0.1,%s,7,MODERN\n' "$offset" >"$WORK/kosp/fecaddr.csv"
export KOSP_STANDALONE=TRUE KOSP_HOME="$WORK/kosp" KOSP_CACHE="$WORK/kosp" KOSP_MCAST_INTERFACE=127.0.0.1

entry() {  # location, then attribute lines
  local loc=$1; shift
  printf 'dn: location=%s,device=DEV,facility=DEMO,ou=ens,o=varimtest\nobjectClass: varimEnsEntry\n' "$loc"
  printf 'facility: DEMO\ndevice: DEV\nlocation: %s\n' "$loc"
  printf '%s\n' "$@"
  printf 'server-mask: 4\n\n'
}
{
  cat "$ROOT/tests/fixtures/slapd/ens_test.ldif"
  printf '\ndn: facility=DEMO,ou=ens,o=varimtest\nobjectClass: varimEnsEntry\nfacility: DEMO\n\n'
  printf 'dn: device=DEV,facility=DEMO,ou=ens,o=varimtest\nobjectClass: varimEnsEntry\nfacility: DEMO\ndevice: DEV\n\n'
  entry ZMQ "protocol: 5" "host: 127.0.0.1" "server: DEMOZMQ._SVR" "zmq-port: $zmq_port" "zmq-port-async: $pub_port"
  entry RPC "protocol: 1" "host: 127.0.0.1" "server: DEMORPC._SVR" "lib-prog: $program"
  printf 'dn: facility=KOSPDEMO,ou=ens,o=varimtest\nobjectClass: varimEnsEntry\nfacility: KOSPDEMO\n\n'
  printf 'dn: device=@,facility=KOSPDEMO,ou=ens,o=varimtest\nobjectClass: varimEnsEntry\nfacility: KOSPDEMO\n'
  printf 'device: @\nprotocol: 2\nserver-mask: 2\n\n'
} >"$WORK/demo.ldif"

mkdir -p "$WORK/slapd"
bash "$ROOT/tests/fixtures/slapd/slapd.sh" start "$WORK/slapd" --ldif "$WORK/demo.ldif" --owner $$ >/dev/null
eval "$(bash "$ROOT/tests/fixtures/slapd/slapd.sh" env "$WORK/slapd")"

# The demo's properties with their types: INT, DOUBLE, a text and A_FLOAT.
properties() {  # location
  printf '%s\tINT\t0\n%s\tDOUBLE\t0\n%s\tSTRING\t-\n%s\tA_FLOAT\t0 0 0 0\n' \
    "DEMO/DEV/$1/INT_VALUE" "DEMO/DEV/$1/DOUBLE_VALUE" "DEMO/DEV/$1/TEXT_VALUE" "DEMO/DEV/$1/SPECTRUM"
}
properties ZMQ | sed 's/^/seed\t/' >&3
# A grey JPEG image and a spectrum, which the demo only reads.
printf 'seed\tDEMO/DEV/ZMQ/CAMERA\tSAMPLE\tjpeg_grey_640x480\nseed\tDEMO/DEV/ZMQ/BEAM_SPECTRUM\tSAMPLE\tspectrum_10\n' >&3
# A history of the last five minutes, one point a second, served in pages
# of 100 points.
printf 'history\tDEMO/DEV/ZMQ/HISTORY\tA_TS_DOUBLE\tpoints=300\tfirst=%s\tpage=100\n' $(( $(date +%s) - 300 )) >&3
# The SPN property through which the demo announces its data publisher.
printf 'seed\tDEMO/DEV/ZMQ/SPN\tA_USTR\t0 0 0 0 none\n' >&3
for _ in $(seq 100); do
  [[ $(grep -c '^ok$' "$WORK/zmq.out" || true) -ge 8 ]] && break
  sleep 0.1
done
properties RPC | "$BUILD/tests/pyvarim/pyvarim_seed" | grep -v '^ok$' && { echo "demo: seeding the RPC server failed" >&2; exit 1; }

echo "demo: directory $ENSHOST, message queue 127.0.0.1:$zmq_port (publisher $pub_port), RPC program $program"
echo "demo: kosp server DEMOFEC on port offset $offset"

if (( SERVE )); then
  cat <<EOT

demo: the servers run until Ctrl-C. In another shell, paste:

export ENSHOST=$ENSHOST
export VARIM_LDAP_ROOT_DN=$VARIM_LDAP_ROOT_DN
export KOSP_STANDALONE=TRUE KOSP_HOME=$WORK/kosp KOSP_CACHE=$WORK/kosp KOSP_MCAST_INTERFACE=127.0.0.1
export PYTHONPATH=$BUILD/pyvarim

then start $PYTHON (the interpreter the module is built for) and use
pyvarim as the README's "Using" section shows. The kosp name files are
$WORK/kosp/eqpdbase.csv and fecaddr.csv; the kosp server's console socket
is $WORK/kosp/DEMOFEC.ipc. Entries are added to the directory with
  ldapadd -x -H $(cat "$WORK/slapd/uri") -D $(cat "$WORK/slapd/admin_dn") -y $WORK/slapd/admin.pw -f FILE.ldif
EOT
  while :; do sleep 1; done
fi
(cd "$WORK/kosp" && PYTHONPATH="$BUILD/pyvarim" "$PYTHON" "$ROOT/examples/demo.py" DEMO/DEV KOSPDEMO/DEMO/DEV1)

# The kosp client on its own: ExecLinkEx on the same server.
printf '\n== The same kosp server through ExecLinkEx (examples/kosp_example)\n'
(cd "$WORK/kosp" && "$BUILD/examples/kosp_example" /KOSPDEMO/DEMO)

