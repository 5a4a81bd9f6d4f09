#!/usr/bin/env bash
# Point selects on a 100,000-row table, run by tideload and by sysbench
# (oltp_point_select) at the same thread counts against the same throwaway
# server. Prints statements per second and client CPU time per statement
# (user + system seconds of the client process / statements) side by side.
#
#   bench/loop_vs_sysbench.sh [SECONDS] [THREADS...]     default: 5 s, threads 1 4 16
#
# Uses build/tideload (builds it when missing). Both clients talk to 127.0.0.1
# only; the server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

secs=${1:-5}
shift || true
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 4 16)

ensure_packages sysbench mariadb-server mariadb-client
bin=${TIDELOAD_BIN:-build/tideload}
[ -x "$bin" ] || build build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

bench_sandbox bench

rows=100000
sql() { mariadb --no-defaults --socket="$TIDELOAD_SOCKET" --user=root "$TIDELOAD_DB" "$@"; }
# sysbench's own table layout, filled by the server itself.
sql >/dev/null <<SQL
CREATE TABLE sbtest1 (id INT NOT NULL AUTO_INCREMENT, k INT NOT NULL DEFAULT 0,
  c CHAR(120) NOT NULL DEFAULT '', pad CHAR(60) NOT NULL DEFAULT '',
  PRIMARY KEY (id), KEY k_1 (k)) ENGINE=InnoDB;
INSERT INTO sbtest1 (id, k, c, pad)
  SELECT seq, FLOOR(1 + RAND() * $rows), REPEAT('c', 119), REPEAT('p', 59) FROM seq_1_to_$rows;
ANALYZE TABLE sbtest1;
SQL
# Warm the buffer pool so that both clients see the same server.
sql -e "SELECT COUNT(*), SUM(LENGTH(c)) FROM sbtest1" >/dev/null

# The same statement sysbench's oltp_point_select sends, prepared, with the
# key drawn uniformly from the table.
cat >"$work/point_select.tl" <<TL
OPTION PSMODE ON SHOW 3600
DECLARE id INT 1 $((rows + 1))
BEGIN
SELECT c FROM sbtest1 WHERE id = :id;
END
TL

# cpu_of CMD...: runs CMD, leaves its output in $work/out and the user+system
# CPU seconds of the process in $cpu.
cpu_of() {
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  cpu=$(awk '{printf "%.3f", $1 + $2}' "$work/time")
}

printf '\n%-8s | %-28s | %-28s\n' "" "tideload" "sysbench oltp_point_select"
printf '%-8s | %12s %15s | %12s %15s\n' threads "stmts/s" "CPU us/stmt" "stmts/s" "CPU us/stmt"
printf -- '---------+------------------------------+------------------------------\n'
for t in "${threads[@]}"; do
  # tideload: main pauses 1 s before the workers start and ends them at the
  # first time check after the run time; the rate is statements over the
  # elapsed time that main's summary reports.
  cpu_of "$bin" "user=$TIDELOAD_CONN" "query=$work/point_select.tl" "degree=$t" "time=$secs"
  tl_cpu=$cpu
  read -r tl_stmts tl_tm < <(awk '/ Total tm=/ {
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^tm=/) { tm = substr($i, 4); sub(/s$/, "", tm) }
        if ($i ~ /^qtps=/) { split(substr($i, 6), q, "="); n = q[1] }
      }
      print n, tm }' "$work/out")
  tl_rate=$(awk -v n="$tl_stmts" -v s="$tl_tm" 'BEGIN { printf "%.0f", n / s }')
  tl_us=$(awk -v c="$tl_cpu" -v n="$tl_stmts" 'BEGIN { printf "%.1f", c * 1e6 / n }')

  cpu_of sysbench oltp_point_select --db-driver=mysql --mysql-host=127.0.0.1 \
    --mysql-port="$TIDELOAD_PORT" --mysql-user="$TIDELOAD_USER" \
    --mysql-password="$TIDELOAD_PASSWORD" --mysql-db="$TIDELOAD_DB" --tables=1 \
    --table-size=$rows --threads="$t" --time="$secs" --rand-type=uniform \
    --db-ps-mode=auto run
  sb_cpu=$cpu
  sb_stmts=$(awk '/^ *read:/ { print $2; exit }' "$work/out")
  sb_rate=$(awk '/queries:/ { gsub(/[()]/, "", $3); print int($3); exit }' "$work/out")
  sb_us=$(awk -v c="$sb_cpu" -v n="$sb_stmts" 'BEGIN { printf "%.1f", c * 1e6 / n }')

  printf '%-8s | %12s %15s | %12s %15s\n' "$t" "$tl_rate" "$tl_us" "$sb_rate" "$sb_us"
  printf '%-8s | %12s %15s | %12s %15s\n' "" "($tl_stmts)" "(${tl_cpu}s)" "($sb_stmts)" "(${sb_cpu}s)"
done
echo
echo "stmts/s: successful statements per second of the client's own elapsed time"
echo "CPU us/stmt: (user + system CPU seconds of the client process) / statements, in microseconds"
