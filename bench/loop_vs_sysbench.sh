#!/usr/bin/env bash
# The client's cost of a point select, side by side: the bare client-library
# loop (build/floor: the least any client can do), sysbench oltp_point_select
# prepared and text, and tideload PSMODE ON and OFF, at the same thread counts
# against the same throwaway server, with the order of the clients rotated
# between repetitions. Prints the medians of statements per second and of the
# client's user and system CPU per statement, with ratios to sysbench and to
# the floor; then the system calls per statement of a 4-worker run of each
# (strace -c -f). The server has TLS: the floor and tideload run again over
# TLS, and the TLS columns give their rate and CPU per statement there, and
# tideload's CPU against the floor over TLS (the plain columns are plaintext:
# tideload with ssl_mode=DISABLED, sysbench without --mysql-ssl).
#
#   bench/loop_vs_sysbench.sh [SECONDS] [REPETITIONS] [THREADS...]
#       default: 5 s, 3 repetitions, threads 1 4 16
#
# Uses build/tideload and build/floor (builds them when missing). Every
# client talks to 127.0.0.1 only; the server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

secs=${1:-5}
reps=${2:-3}
shift 2 || shift $# || true
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 4 16)

ensure_packages sysbench strace time mariadb-server mariadb-client openssl
bin=${TIDELOAD_BIN:-build/tideload}
floor=${TIDELOAD_FLOOR:-build/floor}
if [ ! -x "$bin" ] || [ ! -x "$floor" ]; then
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

TIDELOAD_SANDBOX_TLS=1 bench_sandbox bench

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
# Warm the buffer pool so that every client sees the same server.
sql -e "SELECT COUNT(*), SUM(LENGTH(c)) FROM sbtest1" >/dev/null

# The statement sysbench's oltp_point_select sends, with the key drawn
# uniformly from the table.
for mode in ON OFF; do
  cat >"$work/point_select_$mode.tl" <<TL
OPTION PSMODE $mode SHOW 3600
DECLARE id INT 1 $((rows + 1))
BEGIN
SELECT c FROM sbtest1 WHERE id = :id;
END
TL
done

clients=(floor sysbench-ps sysbench-text tideload-ps tideload-text floor-tls tideload-ps-tls tideload-text-tls)

# client_command CLIENT THREADS: the command line of one client's run.
client_command() {
  local t=$2
  case $1 in
    floor | floor-tls)
      local tls=0
      [ "$1" = floor-tls ] && tls=1
      echo env "MYSQL_PWD=$TIDELOAD_PASSWORD" "FLOOR_TLS=$tls" "$floor" 127.0.0.1 "$TIDELOAD_PORT" "$TIDELOAD_USER" \
        "$TIDELOAD_DB" "$t" "$secs" "$rows" ;;
    sysbench-ps | sysbench-text)
      local ps=auto
      [ "$1" = sysbench-text ] && ps=disable
      echo sysbench oltp_point_select --db-driver=mysql --mysql-host=127.0.0.1 \
        "--mysql-port=$TIDELOAD_PORT" "--mysql-user=$TIDELOAD_USER" "--mysql-password=$TIDELOAD_PASSWORD" \
        "--mysql-db=$TIDELOAD_DB" --tables=1 "--table-size=$rows" "--threads=$t" "--time=$secs" \
        --rand-type=uniform "--db-ps-mode=$ps" run ;;
    tideload-*)
      local mode=ON ssl=DISABLED
      case $1 in tideload-text*) mode=OFF ;; esac
      case $1 in *-tls) ssl=REQUIRED ;; esac
      echo "$bin" "user=$TIDELOAD_CONN" "query=$work/point_select_$mode.tl" "degree=$t" "time=$secs" \
        "ssl_mode=$ssl" ;;
  esac
}

# statements CLIENT OUT: statements and the seconds they took, from a client's output.
statements() {
  case $1 in
    floor*) awk '/^statements/ { print $2, $4 }' "$2" ;;
    sysbench-*) awk '/^ *read:/ { n = $2 } /total time:/ { s = $3; sub(/s$/, "", s) } END { print n, s }' "$2" ;;
    tideload-*) awk '/ Total tm=/ { for (i = 1; i <= NF; i++) {
          if ($i ~ /^tm=/) { tm = substr($i, 4); sub(/s$/, "", tm) }
          if ($i ~ /^qtps=/) { split(substr($i, 6), q, "="); n = q[1] } } }
        END { print n, tm }' "$2" ;;
  esac
}

# One measurement: appends "client threads rate user_us sys_us" to $work/results.
measure() {
  local client=$1 t=$2
  # shellcheck disable=SC2046
  if ! /usr/bin/time -f '%U %S' -o "$work/time" $(client_command "$client" "$t") >"$work/out" 2>"$work/err"; then
    echo "$client at $t threads failed:" >&2
    tail -5 "$work/err" >&2
    return 1
  fi
  read -r n s < <(statements "$client" "$work/out")
  read -r user sys <"$work/time"
  awk -v c="$client" -v t="$t" -v n="$n" -v s="$s" -v u="$user" -v y="$sys" \
    'BEGIN { printf "%s %s %.0f %.2f %.2f\n", c, t, n / s, u * 1e6 / n, y * 1e6 / n }' >>"$work/results"
}

: >"$work/results"
for t in "${threads[@]}"; do
  for ((r = 0; r < reps; r++)); do
    # Rotated: every client takes every place in the order once per ${#clients[@]} repetitions.
    for ((i = 0; i < ${#clients[@]}; i++)); do
      measure "${clients[$(((i + r) % ${#clients[@]}))]}" "$t"
    done
  done
done

# Medians per client and thread count, and the ratios.
awk -v reps="$reps" '
  function median(list,    n, a, i, j, x) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { key = $1 " " $2; rate[key] = rate[key] " " $3; user[key] = user[key] " " $4; sys[key] = sys[key] " " $5
    if (!($2 in seen)) { seen[$2] = 1; order[++nt] = $2 } }
  END {
    split("floor sysbench-ps sysbench-text tideload-ps tideload-text", cl, " ")
    printf "\n%-8s %-14s %10s %9s %9s %9s %12s %12s %10s %9s %12s\n", "threads", "client", "stmts/s", "user us", "sys us", "CPU us", "vs sysbench", "vs floor", "TLS st/s", "TLS CPU", "TLS vs floor"
    for (k = 1; k <= nt; k++) {
      t = order[k]
      for (c = 1; c <= 5; c++) {
        for (v = 0; v <= 1; v++) {
          n = v ? cl[c] "-tls" : cl[c]; key = n " " t
          if (!(key in rate)) continue
          R[n] = median(rate[key]); C[n] = median(user[key]) + median(sys[key])
          U[n] = median(user[key]); S[n] = median(sys[key])
        }
      }
      for (c = 1; c <= 5; c++) {
        n = cl[c]; ref = (n ~ /text/) ? "sysbench-text" : "sysbench-ps"
        vs = (n ~ /^tideload/) ? sprintf("%.2fx %.2fx", R[n] / R[ref], C[n] / C[ref]) : ""
        vf = (n != "floor") ? sprintf("%.2fx", C[n] / C["floor"]) : ""
        tr = ""; tc = ""; tf = ""
        if ((n "-tls") in R) {
          tr = sprintf("%.0f", R[n "-tls"]); tc = sprintf("%.2f", C[n "-tls"])
          tf = (n != "floor") ? sprintf("%.2fx", C[n "-tls"] / C["floor-tls"]) : ""
        }
        printf "%-8s %-14s %10.0f %9.2f %9.2f %9.2f %12s %12s %10s %9s %12s\n", t, n, R[n], U[n], S[n], C[n], vs, vf, tr, tc, tf
      }
    }
    printf "\nmedians of %d repetitions; stmts/s: statements per second of the run;\n", reps
    printf "CPU us: user + system CPU of the client process per statement, in microseconds;\n"
    printf "vs sysbench: statements per second and CPU per statement against sysbench in the same mode;\n"
    printf "vs floor: CPU per statement against the bare client-library loop\n"
    printf "TLS: the same client with every connection over TLS (tideload ssl_mode=REQUIRED); TLS vs floor: its CPU\n"
    printf "per statement against the bare loop over TLS\n"
  }' "$work/results"

# System calls per statement: 4 workers, a short run of each client under strace.
echo
printf '%-14s %10s %12s %12s %12s\n' client statements "calls/stmt" "poll/stmt" "futex/stmt"
for client in floor tideload-ps tideload-text; do
  # shellcheck disable=SC2046
  strace -c -f -o "$work/strace" $(client_command "$client" 4) >"$work/out" 2>"$work/err" || true
  read -r n _ < <(statements "$client" "$work/out")
  awk -v c="$client" -v n="$n" '
    $NF == "total" { total = $4 }
    $NF == "poll" || $NF == "ppoll" { poll += $4 }
    $NF == "futex" { futex = $4 }
    END { printf "%-14s %10d %12.3f %12.3f %12.3f\n", c, n, total / n, poll / n, futex / n }' "$work/strace"
done
echo "(strace slows every client; only the counts per statement are meant)"
