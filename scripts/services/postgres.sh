# PostgreSQL 15 for the database tests: a throwaway cluster in
# $SERVICE_DIR owned by the postgres user, listening on 127.0.0.1-3 with TLS
# from a certificate authority made here. The server's certificate names
# localhost, 127.0.0.1 and 127.0.0.2 but not 127.0.0.3, so a test reaching
# 127.0.0.2 meets another computer with a good certificate and one reaching
# 127.0.0.3 meets a wrong host name.
#
# postgres_start exports CORVANE_TEST_POSTGRES_PORT, _USER, _PASSWORD (a
# user that may create databases) and _CA (the authority's certificate);
# postgres_stop stops the cluster.

postgres_bin() {
  local dir
  for dir in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [ -x "$dir/initdb" ] && { echo "$dir"; return 0; }
  done
  return 1
}

# shellcheck source=../lib/test_ca.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/test_ca.sh"
# shellcheck source=../lib/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/free_port.sh"

postgres_unavailable() {
  echo "postgres: $1; the database server tests cannot run" >&2
  [ "${CI:-}" = "true" ] && return 1
  return 0
}

postgres_start() {
  local bin
  if ! bin="$(postgres_bin)"; then
    postgres_unavailable "PostgreSQL is not installed"
    return
  fi
  for tool in openssl runuser; do
    command -v "$tool" >/dev/null 2>&1 || { postgres_unavailable "$tool is missing"; return; }
  done
  id postgres >/dev/null 2>&1 || { postgres_unavailable "there is no postgres user"; return; }

  local dir="$SERVICE_DIR"
  mkdir -p "$dir/tls" "$dir/run"
  test_ca_make_certificates "$dir/tls" "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2" \
    || { postgres_unavailable "the test certificates could not be made"; return; }

  local port password
  port="$(test_free_port)" || { postgres_unavailable "no free port"; return; }
  # Reserved characters on purpose: the password must reach the server
  # through percent-encoded URLs unharmed.
  password="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')@:/%"
  printf '%s\n' "$password" >"$dir/password"
  chown -R postgres "$dir"
  chmod 600 "$dir/tls/server.key" "$dir/password"
  chmod 755 "$dir/tls"
  chmod 644 "$dir/tls/ca.pem"

  runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U postgres --auth-local=peer \
    --auth-host=scram-sha-256 --pwfile="$dir/password" -E UTF8 --locale=C.UTF-8 \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; postgres_unavailable "initdb failed"; return; }
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1,127.0.0.2,127.0.0.3'
port = $port
unix_socket_directories = '$dir/run'
ssl = on
ssl_cert_file = '$dir/tls/server.pem'
ssl_key_file = '$dir/tls/server.key'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
CONF
  cat >"$dir/data/pg_hba.conf" <<CONF
local all all peer
host all all 127.0.0.0/8 scram-sha-256
CONF
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start \
    >/dev/null 2>&1 || { cat "$dir/server.log" >&2; postgres_unavailable "the server did not start"; return; }

  runuser -u postgres -- "$bin/psql" -h "$dir/run" -p "$port" -U postgres -d postgres -q \
    -v ON_ERROR_STOP=1 -v pw="$password" >/dev/null <<'SQL' \
    || { postgres_stop; postgres_unavailable "the test user could not be made"; return; }
CREATE ROLE corvane LOGIN CREATEDB PASSWORD :'pw';
SQL

  export CORVANE_TEST_POSTGRES_PORT="$port"
  export CORVANE_TEST_POSTGRES_USER=corvane
  export CORVANE_TEST_POSTGRES_PASSWORD="$password"
  export CORVANE_TEST_POSTGRES_CA="$dir/tls/ca.pem"
}

postgres_stop() {
  local bin
  bin="$(postgres_bin)" || return 0
  [ -f "$SERVICE_DIR/data/postmaster.pid" ] || return 0
  runuser -u postgres -- "$bin/pg_ctl" -D "$SERVICE_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
}
