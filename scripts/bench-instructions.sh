#!/usr/bin/env bash
# Counts the instructions of one small PostgreSQL request ("select 1" through ExecuteSQL, as
# part (a) of bench/qmsrv_bench sends it) under valgrind's callgrind: qmsrv's (all its
# threads) and the client library's (everything inside TqmDBClient::ExecuteSQL, the kernel
# aside). Instruction counts do not move with the machine's load, so a change of a few
# percent shows where timings on a shared machine cannot tell it from noise. They are not
# time: a cache miss counts as one instruction.
#
# Each side is run twice, for 500 and for 2500 calls; the difference over the difference in
# requests leaves out what a run does once (connecting, logging in, warming up).
#
# Runs as root (valgrind is installed with apt-get when missing) on a build with the bench:
#
#   bash scripts/bench-instructions.sh [build-dir]
#
# prints "figure server_instructions_small N" and "figure client_instructions_small N".
# Not part of the test suite; CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if ! command -v valgrind >/dev/null 2>&1; then
  echo "bench-instructions: installing valgrind"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >/dev/null ||
    { apt-get update >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >/dev/null; }
fi

build_dir="$(realpath -m "${1:-build}")"
qmsrv="$build_dir/src/service/qmsrv"
bench="$build_dir/bench/qmsrv_bench"
for program in "$qmsrv" "$bench"; do
  [[ -x "$program" ]] || { echo "bench-instructions: $program is not built" >&2; exit 1; }
done

servers_dir="$build_dir/bench-servers"
work_dir="$build_dir/bench-instructions"
qmsrv_pid=""
cleanup() {
  if [[ -n "$qmsrv_pid" ]]; then
    kill -TERM "$qmsrv_pid" 2>/dev/null || true
    wait "$qmsrv_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/test-servers.sh" stop "$servers_dir" || true
}
trap cleanup EXIT

QM_TEST_PG_PORT=55451 QM_TEST_FB_PORT=53071 bash scripts/test-servers.sh start "$servers_dir"
# shellcheck disable=SC1091
source "$servers_dir/test-servers.env"

rm -rf "$work_dir"
mkdir -p "$work_dir"
port=$((20000 + RANDOM % 30000))
printf 'Port=%s\nPGHost=%s\n' "$port" "$QM_TEST_PG_HOST" >"$work_dir/qmsrv.conf"
HOME="$work_dir" XDG_DATA_HOME="$work_dir" \
  valgrind --tool=callgrind --callgrind-out-file="$work_dir/server.out" \
  "$qmsrv" --config "$work_dir/qmsrv.conf" --user-log >"$work_dir/qmsrv.log" 2>&1 </dev/null &
qmsrv_pid=$!
for _ in $(seq 1 120); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.5
done

total() { # the instruction total of a callgrind output file
  callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}

# qmsrv: counters zeroed before each run, dumped after it.
server_run() {
  callgrind_control -z "$qmsrv_pid" >/dev/null 2>&1
  "$bench" --qmsrv-port "$port" --parts a --calls "$1" >/dev/null
  rm -f "$work_dir"/server.out.*
  callgrind_control -d "$qmsrv_pid" >/dev/null 2>&1
  sleep 1
  total "$(ls "$work_dir"/server.out.* | head -1)"
}
"$bench" --qmsrv-port "$port" --parts a --calls 100 >/dev/null # warm-up
short=$(server_run 500)
long=$(server_run 2500)
echo "figure server_instructions_small $(((long - short) / 2100))"

client_run() {
  valgrind --tool=callgrind --callgrind-out-file="$work_dir/client.$1" \
    --toggle-collect='qm::TqmDBClient::ExecuteSQL*' \
    "$bench" --qmsrv-port "$port" --parts a --calls "$1" >/dev/null 2>&1
  total "$work_dir/client.$1"
}
short=$(client_run 500)
long=$(client_run 2500)
echo "figure client_instructions_small $(((long - short) / 2100))"
