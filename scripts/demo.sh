#!/usr/bin/env bash
# Demo: builds tideload, starts a throwaway MariaDB server under build/, creates
# a small schema, runs examples/demo.tl with four workers for a few seconds,
# prints the reports and a progress line every two seconds, writes the results
# in JSON, draws them into a PNG and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

ensure_packages "${DEMO_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tideload >/dev/null

sandbox=build/demo-sandbox
trap 'scripts/mariadb-sandbox.sh stop "$sandbox"' EXIT
scripts/mariadb-sandbox.sh start "$sandbox"
. "$sandbox/env"

mariadb --no-defaults --socket="$TIDELOAD_SOCKET" --user=root "$TIDELOAD_DB" <examples/demo_schema.sql

results=build/demo-results.json
report=build/demo-report.png
rm -f "$results" "$report"
echo
echo "== ./build/tideload user=<sandbox user>@127.0.0.1:$TIDELOAD_PORT:$TIDELOAD_DB query=examples/demo.tl degree=4 time=12 progress=2 json=$results"
echo
status=0
timeout 60 ./build/tideload "user=$TIDELOAD_CONN" query=examples/demo.tl degree=4 time=12 progress=2 \
  "json=$results" || status=$?

echo
if [ -s "$results" ] && /usr/bin/python3 tools/tideload-plot "$results" -o "$report"; then
  echo "== results: $results (JSON), plot: $report"
else
  echo "== the results could not be drawn"
  status=1
fi

echo
echo "== database after the run"
mariadb --no-defaults --socket="$TIDELOAD_SOCKET" --user=root "$TIDELOAD_DB" -e \
  "SELECT COUNT(*) AS history_rows, SUM(delta) AS sum_delta FROM demo_history;
   SELECT SUM(balance) - 10000 * 1000 AS balance_change FROM demo_account;"
exit $status
