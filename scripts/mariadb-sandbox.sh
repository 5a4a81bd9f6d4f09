#!/usr/bin/env bash
# Throwaway MariaDB server for tests, the demo and benchmarks.
#
#   mariadb-sandbox.sh start DIR   install a fresh datadir under DIR, start the
#                                  server on 127.0.0.1 with a free port and a
#                                  socket of its own, create the test user and
#                                  databases, and write DIR/env and DIR/connstr
#   mariadb-sandbox.sh stop DIR    stop the server started in DIR (by its PID)
#   mariadb-sandbox.sh restart DIR start the server of DIR again, on the same port
#                                  and socket (after a test killed it)
#
# TIDELOAD_SANDBOX_TLS=1 at start gives the server TLS: a CA, a server
# certificate for localhost and 127.0.0.1, a client certificate
# (CN=tideload-client), a second, unrelated CA and a CA directory (capath) are
# made with openssl under DIR/tls, and every start and restart of DIR's server
# uses them.
#
# TIDELOAD_SANDBOX_MAX_CONNECTIONS (default 1000) sizes the server for that
# many client connections (the benchmarks of many workers raise it), and
# TIDELOAD_SANDBOX_ARGS adds server options (for example
# --thread-handling=pool-of-threads for thousands of connections).
#
# DIR/env holds shell assignments:
#   TIDELOAD_CONN      user/password@127.0.0.1:port:database  (tideload's own form)
#   TIDELOAD_PORT, TIDELOAD_SOCKET, TIDELOAD_USER, TIDELOAD_PASSWORD, TIDELOAD_DB, TIDELOAD_DB2
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

user=tideload
password=${TIDELOAD_SANDBOX_PASSWORD:-tide-Pass-1}
db=tideload_test
db2=tideload_test2
max_connections=${TIDELOAD_SANDBOX_MAX_CONNECTIONS:-1000}

stop_server() {
  local pidfile="$dir/server.pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

# A port nobody listens on, below the kernel's ephemeral range so that no
# client connection of the tests can be holding it as its local port.
free_port() {
  local p
  for p in $(shuf -i 10000-30000 -n 200); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# make_certificates DIR: the CA, server, client and other-CA files (EC keys:
# quick to make).
make_certificates() {
  local d=$1
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$d"
  (
    cd "$d"
    openssl req -x509 "${ec[@]}" -days 3 -subj "/CN=tideload sandbox CA" -keyout ca-key.pem -out ca.pem
    openssl req -x509 "${ec[@]}" -days 3 -subj "/CN=tideload other CA" -keyout other-ca-key.pem -out other-ca.pem
    openssl req "${ec[@]}" -subj "/CN=localhost" -keyout server-key.pem -out server.csr
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3 \
      -extfile server.ext -out server.pem
    openssl req "${ec[@]}" -subj "/CN=tideload-client" -keyout client-key.pem -out client.csr
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3 -out client.pem
    rm -f ./*.csr server.ext
    # The CA again as a directory of hashed names, for a client's CA path.
    mkdir -p capath && cp ca.pem capath/ && openssl rehash capath
  ) >"$d/openssl.log" 2>&1 || { cat "$d/openssl.log" >&2; return 1; }
}

# start_server PORT: starts mariadbd and waits for it; 0 when it answers.
start_server() {
  local port=$1
  local tls=()
  if [ -f "$dir/tls/server.pem" ]; then
    tls=(--ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server.pem" --ssl-key="$dir/tls/server-key.pem")
  fi
  mariadbd --no-defaults "${tls[@]}" --user=root --skip-log-bin \
    --datadir="$dir/data" --tmpdir="$dir/tmp" --bind-address=127.0.0.1 --port="$port" --socket="$sock" \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" \
    --max-connections="$max_connections" --max-prepared-stmt-count=$((max_connections * 200)) \
    --open-files-limit=$((max_connections * 2 + 1000)) \
    --innodb-buffer-pool-size=128M --innodb-log-file-size=64M \
    --innodb-flush-log-at-trx-commit=2 --skip-name-resolve ${TIDELOAD_SANDBOX_ARGS:-} \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/server.pid"
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$sock" --user=root ping >/dev/null 2>&1; then return 0; fi
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

case "$cmd" in
  stop)
    stop_server
    ;;
  restart)
    [ -f "$dir/env" ] || { echo "no sandbox in $dir" >&2; exit 1; }
    dir=$(cd "$dir" && pwd)
    . "$dir/env"
    sock=$TIDELOAD_SOCKET
    stop_server
    # The port was the server's a moment ago: wait until the kernel lets go of it.
    for _ in $(seq 1 100); do
      if start_server "$TIDELOAD_PORT"; then
        echo "mariadb sandbox up again: 127.0.0.1:$TIDELOAD_PORT (pid $(cat "$dir/server.pid"))"
        exit 0
      fi
      stop_server
      sleep 0.2
    done
    echo "mariadb sandbox did not restart; error log:" >&2
    tail -n 30 "$dir/error.log" >&2 || true
    exit 1
    ;;
  start)
    stop_server
    rm -rf "$dir"
    # A temporary directory of its own: two sandboxes set up at once must
    # not share the server's temporary files.
    mkdir -p "$dir/data" "$dir/tmp"
    dir=$(cd "$dir" && pwd)
    if [ "${TIDELOAD_SANDBOX_TLS:-0}" = 1 ]; then make_certificates "$dir/tls"; fi
    # A unix socket path must stay below 108 bytes.
    sock="$dir/mysqld.sock"
    if [ ${#sock} -gt 100 ]; then
      sock=$(mktemp -u /tmp/tideload-sock.XXXXXX)
    fi
    mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log" >&2; exit 1; }
    # Another process may take the chosen port before the server binds it:
    # try again on another one.
    ok=0
    for _ in 1 2 3 4 5; do
      port=$(free_port) || { echo "no free port" >&2; exit 1; }
      if start_server "$port"; then ok=1; break; fi
      stop_server
    done
    if [ $ok -ne 1 ]; then
      echo "mariadb sandbox did not start; error log:" >&2
      cat "$dir/error.log" >&2 || true
      stop_server
      exit 1
    fi
    mariadb --no-defaults --socket="$sock" --user=root <<SQL
DELETE FROM mysql.global_priv WHERE User='';
FLUSH PRIVILEGES;
CREATE DATABASE $db;
CREATE DATABASE $db2;
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
GRANT ALL ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL ON *.* TO '$user'@'%' WITH GRANT OPTION;
SQL
    conn="$user/$password@127.0.0.1:$port:$db"
    printf '%s\n' "$conn" >"$dir/connstr"
    cat >"$dir/env" <<ENV
TIDELOAD_CONN='$conn'
TIDELOAD_PORT=$port
TIDELOAD_SOCKET='$sock'
TIDELOAD_USER=$user
TIDELOAD_PASSWORD='$password'
TIDELOAD_DB=$db
TIDELOAD_DB2=$db2
ENV
    echo "mariadb sandbox up: 127.0.0.1:$port socket $sock (pid $(cat "$dir/server.pid"))"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
