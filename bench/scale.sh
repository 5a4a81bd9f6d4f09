#!/usr/bin/env bash
# Many workers on one machine: N workers of `select 1` for 15 s against a
# throwaway server sized for them. Prints how long the whole fleet took to
# connect, the peak resident memory per worker (the N-worker run against a
# 1-worker run), the stack each worker touched, and whether every summary is
# there and the totals add up. The server has TLS: the N workers run once in
# plaintext (ssl_mode=DISABLED) and once over TLS (ssl_mode=REQUIRED), for the
# cost of the TLS handshakes in the connect phase.
#
#   bench/scale.sh [N] [SECONDS]      default: 1000 workers, 15 s
#
# Uses build/tideload (builds it when missing). The client talks to
# 127.0.0.1 only; the server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

n=${1:-1000}
secs=${2:-15}
ensure_packages mariadb-server mariadb-client python3 time openssl
bin=${TIDELOAD_BIN:-build/tideload}
[ -x "$bin" ] || build build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# A server for n connections and a few of its own, served by its thread pool
# rather than a thread each: with a thread per connection, about half of 100
# TLS handshakes at once were reset here ("Connection reset by peer"; the bare
# client-library loop alike), while the pool took every one.
export TIDELOAD_SANDBOX_MAX_CONNECTIONS=$((n + 50))
export TIDELOAD_SANDBOX_ARGS="--thread-handling=pool-of-threads --thread-pool-max-threads=2000"
TIDELOAD_SANDBOX_TLS=1 bench_sandbox scale

cat >"$work/select1.tl" <<TL
OPTION PSMODE ON SHOW 3600
BEGIN
select 1;
END
TL

# run DEGREE SSL_MODE: runs tideload and samples it; leaves its output in $work/out,
# and in $work/sample: the seconds until the server saw every connection,
# the peak resident KiB, and the median and largest KiB of stack per worker.
run() {
  python3 - "$1" "$TIDELOAD_SOCKET" "$work" "$bin" "user=$TIDELOAD_CONN" "query=$work/select1.tl" \
    "degree=$1" "time=$secs" "ssl_mode=$2" <<'PY'
import re, subprocess, sys, time
degree, socket, work, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]

def connected():
    out = subprocess.run(["mariadb", "--no-defaults", f"--socket={socket}", "--user=root", "-N", "-e",
                          "select count(*) from information_schema.processlist where user = 'tideload'"],
                         capture_output=True, text=True).stdout.strip()
    return int(out or 0)

start = time.monotonic()
# /usr/bin/time reports tideload's own peak; tideload is its child.
p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", f"{work}/peak"] + cmd, stdout=open(f"{work}/out", "w"),
                     stderr=open(f"{work}/err", "w"))
child = None
fleet = None
stacks = []
while p.poll() is None:
    time.sleep(0.2)
    if fleet is None and connected() >= degree:
        fleet = time.monotonic() - start
        time.sleep(2)  # the workers have run a while: their stacks are as deep as they get
        try:
            child = open(f"/proc/{p.pid}/task/{p.pid}/children").read().split()[0]
            size = None
            for line in open(f"/proc/{child}/smaps"):
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    size = None  # a mapping's first line: only anonymous read-write ones count
                    if re.match(r"^[0-9a-f]+-[0-9a-f]+ rw-p 00000000 00:00 0\s*$", line):
                        span = [int(x, 16) for x in line.split()[0].split("-")]
                        size = (span[1] - span[0]) // 1024
                elif line.startswith("Rss:") and size in (508, 512):
                    stacks.append(int(line.split()[1]))
        except (OSError, IndexError):
            pass
p.wait()
peak = int(open(f"{work}/peak").read().split()[-1])
stacks.sort()
median = stacks[len(stacks) // 2] if stacks else 0
print(f"{fleet if fleet is not None else -1:.2f} {peak} {median} {stacks[-1] if stacks else 0} {len(stacks)} {p.returncode}",
      file=open(f"{work}/sample", "w"))
PY
}

run 1 DISABLED
read -r _ one_peak _ _ _ _ <"$work/sample"
run "$n" REQUIRED
read -r fleet_tls _ _ _ _ status_tls <"$work/sample"
# What the TLS run's workers said, counted (the refused ones' LOGIN lines, the tally).
tls_said=$(grep -hE "^(tideload:|LOGIN-)" "$work/err" "$work/out" | sort | uniq -c | sort -rn | head -3 || true)
run "$n" DISABLED
read -r fleet peak stack_median stack_max stacks status <"$work/sample"

# Every worker's Total line, and main's summary that adds them up.
check=$(awk -v n="$n" '
  / Total  tran=/ { w++; split($0, a, "tran="); split(a[2], t, "="); tran += t[1]
                    split($0, b, "qtps="); split(b[2], q, "="); qtps += q[1] }
  / Total tm=/    { split($0, a, "tran="); split(a[2], t, "="); mtran = t[1]
                    split($0, b, "qtps="); split(b[2], q, "="); mqtps = q[1] }
  END { ok = (w == n && tran == mtran && qtps == mqtps) ? "yes" : "NO"
        printf "%s (%d of %d worker summaries; passes %d = %d; statements %d = %d)", ok, w, n, tran, mtran, qtps, mqtps }' \
  "$work/out")

echo
echo "workers:                 $n, select 1 for $secs s (exit status $status)"
echo "fleet connected after:   ${fleet} s (from the start of tideload until the server saw every connection)"
echo "over TLS:                ${fleet_tls} s (ssl_mode=REQUIRED, exit status $status_tls)"
[ -n "$tls_said" ] && printf '%s\n' "$tls_said" | sed 's/^/                         /'
echo "(-1: the server never saw every connection at once)"
awk -v p="$peak" -v o="$one_peak" -v n="$n" \
  'BEGIN { printf "peak resident per worker: %.0f KiB ((%d KiB - %d KiB for one worker) / %d)\n", (p - o) / (n - 1), p, o, n - 1 }'
echo "stack touched per worker: median ${stack_median} KiB, largest ${stack_max} KiB (of ${stacks} 512 KiB stacks)"
echo "summaries and totals:    $check"
grep -E "^tideload:" "$work/err" | head -5 || true
