#!/usr/bin/env bash
# The time to create and fill sysbench's tables: the loader
# examples/sysbench/oltp_prepare.tl (multi-row inserts of 100 rows, one table
# per worker, the sizes given as its parameters) against
# `sysbench oltp_read_write prepare`, both with as many threads as tables,
# against the same throwaway server, the tables dropped before every load,
# the order of the two rotated between repetitions. Prints each load's wall
# time, the client's user and system CPU, rows per second, the medians and
# the ratio of the medians (tideload / sysbench: below 1 is faster).
#
#   bench/loader_vs_sysbench.sh [ROWS] [TABLES] [REPETITIONS]
#       default: 100000 rows per table, 4 tables, 3 repetitions
#
# ROWS must be a multiple of 100 (the loader's rows per insert). Uses
# build/tideload (builds it when missing). Both clients talk to 127.0.0.1
# only; the server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

rows=${1:-100000}
tables=${2:-4}
reps=${3:-3}
[ $((rows % 100)) -eq 0 ] && [ "$rows" -gt 0 ] || { echo "ROWS must be a positive multiple of 100" >&2; exit 2; }
[ "$tables" -ge 1 ] && [ "$tables" -le 128 ] || { echo "TABLES must be 1 to 128" >&2; exit 2; }

ensure_packages sysbench time mariadb-server mariadb-client
bin=${TIDELOAD_BIN:-build/tideload}
[ -x "$bin" ] || build build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

bench_sandbox loader
sql() { mariadb --no-defaults --socket="$TIDELOAD_SOCKET" --user=root "$TIDELOAD_DB" "$@"; }

drop_tables() {
  local t list=""
  for ((t = 1; t <= tables; t++)); do list+="${list:+, }sbtest$t"; done
  sql -e "DROP TABLE IF EXISTS $list"
}

# check_tables: every table holds ROWS rows, or the load does not count.
check_tables() {
  local t n
  for ((t = 1; t <= tables; t++)); do
    n=$(sql -N -e "SELECT COUNT(*) FROM sbtest$t")
    [ "$n" -eq "$rows" ] || { echo "$1: sbtest$t holds $n rows, not $rows" >&2; return 1; }
  done
}

client_command() {
  case $1 in
    sysbench)
      echo sysbench oltp_read_write --db-driver=mysql --mysql-host=127.0.0.1 "--mysql-port=$TIDELOAD_PORT" \
        "--mysql-user=$TIDELOAD_USER" "--mysql-password=$TIDELOAD_PASSWORD" "--mysql-db=$TIDELOAD_DB" \
        "--tables=$tables" "--table-size=$rows" "--threads=$tables" prepare ;;
    tideload)
      echo "$bin" "user=$TIDELOAD_CONN" "query=examples/sysbench/oltp_prepare.tl" "degree=$tables" \
        "define=tables=$tables" "define=table_size=$rows" ;;
  esac
}

# One load: appends "client seconds user sys" to $work/results.
measure() {
  local client=$1 start end
  drop_tables
  start=$(date +%s.%N)
  # shellcheck disable=SC2046
  if ! /usr/bin/time -f '%U %S' -o "$work/time" $(client_command "$client") >"$work/out" 2>"$work/err"; then
    echo "$client failed:" >&2
    tail -5 "$work/err" >&2
    return 1
  fi
  end=$(date +%s.%N)
  check_tables "$client"
  read -r user sys <"$work/time"
  echo "$client $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $user $sys" >>"$work/results"
  awk -v c="$client" -v s="$(tail -1 "$work/results" | cut -d' ' -f2)" -v u="$user" -v y="$sys" -v n=$((rows * tables)) \
    'BEGIN { printf "%-9s %8.2f s %9.0f rows/s   client CPU %.2f s user, %.2f s system\n", c, s, n / s, u, y }'
}

echo "$tables tables of $rows rows, $tables threads, $reps repetitions"
: >"$work/results"
clients=(sysbench tideload)
for ((r = 0; r < reps; r++)); do
  for ((i = 0; i < ${#clients[@]}; i++)); do
    measure "${clients[$(((i + r) % ${#clients[@]}))]}"
  done
done
drop_tables

awk -v n=$((rows * tables)) '
  function median(list,    k, a, i, j, x) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  { secs[$1] = secs[$1] " " $2; cpu[$1] = cpu[$1] " " ($3 + $4) }
  END {
    s = median(secs["sysbench"]); t = median(secs["tideload"])
    printf "\nmedians: sysbench %.2f s (%.0f rows/s, client CPU %.2f s), tideload %.2f s (%.0f rows/s, client CPU %.2f s)\n",
      s, n / s, median(cpu["sysbench"]), t, n / t, median(cpu["tideload"])
    printf "ratio of the load times, tideload / sysbench: %.2f\n", t / s
  }' "$work/results"
