# MariaDB 10.11 for the database tests: a throwaway server in $SERVICE_DIR
# owned by the mysql user, listening on 127.0.0.1-3 with TLS from a
# certificate authority made here. The server's certificate names
# localhost, 127.0.0.1 and 127.0.0.2 but not 127.0.0.3, so a test reaching
# 127.0.0.2 meets another computer with a good certificate and one reaching
# 127.0.0.3 meets a wrong host name.
#
# mariadb_start exports CORVANE_TEST_MARIADB_PORT, _USER, _PASSWORD (a user
# that may create databases) and _CA (the authority's certificate);
# mariadb_stop ends the server by its process number.

# shellcheck source=../lib/test_ca.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/test_ca.sh"
# shellcheck source=../lib/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/free_port.sh"

mariadb_unavailable() {
  echo "mariadb: $1; the database server tests cannot run" >&2
  [ "${CI:-}" = "true" ] && return 1
  return 0
}

mariadb_start() {
  local tool
  for tool in mariadbd mariadb-install-db mariadb openssl; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
      mariadb_unavailable "$tool is not installed"
      return
    fi
  done
  id mysql >/dev/null 2>&1 || { mariadb_unavailable "there is no mysql user"; return; }
  local server=mariadbd
  command -v mariadbd >/dev/null 2>&1 || server=/usr/sbin/mariadbd

  local dir="$SERVICE_DIR"
  mkdir -p "$dir/tls" "$dir/data" "$dir/run"
  test_ca_make_certificates "$dir/tls" "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2" \
    || { mariadb_unavailable "the test certificates could not be made"; return; }
  chown -R mysql "$dir"
  chmod 600 "$dir/tls/server.key"
  chmod 755 "$dir/tls"
  chmod 644 "$dir/tls/ca.pem"

  mariadb-install-db --no-defaults --datadir="$dir/data" --user=mysql \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; mariadb_unavailable "mariadb-install-db failed"; return; }

  local port password
  port="$(test_free_port)" || { mariadb_unavailable "no free port"; return; }
  password="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')@:/%"

  "$server" --no-defaults --user=mysql --datadir="$dir/data" \
    --socket="$dir/run/mysqld.sock" --pid-file="$dir/run/mysqld.pid" \
    --log-error="$dir/server.log" --port="$port" \
    --bind-address=127.0.0.1,127.0.0.2,127.0.0.3 \
    --ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server.pem" --ssl-key="$dir/tls/server.key" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin \
    --skip-name-resolve --skip-log-bin --max-connections=300 \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-flush-method=nosync \
    --innodb-file-per-table=0 --sync-frm=0 >/dev/null 2>&1 &
  echo $! >"$dir/server.pid"

  local tries=0
  until mariadb --no-defaults -S "$dir/run/mysqld.sock" -u root -e 'SELECT 1' >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
      cat "$dir/server.log" >&2 || true
      mariadb_stop
      mariadb_unavailable "the server did not start"
      return
    fi
    sleep 0.1
  done

  # The password goes on standard input, never on a command line.
  mariadb --no-defaults -S "$dir/run/mysqld.sock" -u root <<SQL \
    || { mariadb_stop; mariadb_unavailable "the test user could not be made"; return; }
CREATE USER 'corvane'@'%' IDENTIFIED BY '${password}';
GRANT ALL PRIVILEGES ON *.* TO 'corvane'@'%';
SQL

  export CORVANE_TEST_MARIADB_PORT="$port"
  export CORVANE_TEST_MARIADB_USER=corvane
  export CORVANE_TEST_MARIADB_PASSWORD="$password"
  export CORVANE_TEST_MARIADB_CA="$dir/tls/ca.pem"
}

mariadb_stop() {
  local file="$SERVICE_DIR/server.pid" pid tries=0
  [ -f "$file" ] || return 0
  pid="$(cat "$file")"
  if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  fi
  rm -f "$file"
}
