#!/usr/bin/env bash
# Counts heap allocations per pass of the execution loop with heaptrack: each
# workload runs twice, with a short and a long LOOP, and the difference of the
# allocation calls divided by the difference of the passes is what one pass
# costs. The allocations are then split by where they come from: tideload's
# own code, or inside the MariaDB client library (which allocates a request
# packet per prepared execution and a result record per text query).
#
#   bench/loop_allocations.sh [PASSES]        default: 10000 extra passes
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

extra=${1:-10000}
ensure_packages heaptrack mariadb-server mariadb-client
bin=${TIDELOAD_BIN:-build/tideload}
[ -x "$bin" ] || build build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

bench_sandbox allocs
mariadb --no-defaults --socket="$TIDELOAD_SOCKET" --user=root "$TIDELOAD_DB" -e \
  "CREATE TABLE al_t (id INT PRIMARY KEY, v INT, s VARCHAR(32));
   INSERT INTO al_t SELECT seq, seq, 'x' FROM seq_1_to_100;"

# name | options | statements
workloads=(
  "prepared|PSMODE ON TRAN ON COMMIT 10|SETVAR select v, s from al_t where id = :id;
update al_t set v = v + 1 where id = :id;"
  "text|PSMODE OFF|select v, s from al_t where id = :id;
update al_t set v = v + 1 where id = :id;"
  "pscache-off|PSMODE ON PSCACHE OFF|select v from al_t where id = :id;"
)

# allocs LOOP NAME OPTIONS BODY: prints "total own" allocation calls of a run.
allocs() {
  local loop=$1 name=$2 opts=$3 body=$4
  printf 'OPTION LOOP %s SHOW 3600 %s\nDECLARE id INT 1 100\nSTATIC v INT 0 s CHAR x\nBEGIN\n%s\nEND\n' \
    "$loop" "$opts" "$body" >"$work/$name.tl"
  heaptrack -o "$work/$name-$loop" "$bin" "user=$TIDELOAD_CONN" "query=$work/$name.tl" \
    >/dev/null 2>&1
  # Allocation sites whose innermost frame is not in the client library.
  heaptrack_print -p 0 -a 0 -T 0 -l 0 -n 0 "$work/$name-$loop".zst 2>/dev/null |
    awk '/^calls to allocation functions:/ { total = $5 } END { print total }'
  heaptrack_print -n 100000 -s 0 -p 0 -a 1 -T 0 -l 0 "$work/$name-$loop".zst 2>/dev/null |
    awk '/^[0-9]+ calls to allocation functions/ { n = $1; getline l1; getline l2;
           if (l1 !~ /libmariadb/ && l2 !~ /libmariadb/) own += n } END { print own + 0 }'
}

printf '%-12s %14s %16s %16s\n' workload "allocs/pass" "in tideload" "in libmariadb"
for w in "${workloads[@]}"; do
  IFS='|' read -r name opts body <<<"$w"
  mapfile -t a < <(allocs 100 "$name" "$opts" "$body")
  mapfile -t b < <(allocs $((100 + extra)) "$name" "$opts" "$body")
  awk -v n="$name" -v t0="${a[0]}" -v t1="${b[0]}" -v o0="${a[1]}" -v o1="${b[1]}" -v x="$extra" \
    'BEGIN { t = (t1 - t0) / x; o = (o1 - o0) / x;
             printf "%-12s %14.3f %16.3f %16.3f\n", n, t, o, t - o }'
done
