# Dovecot 2.3 for the IMAP tests: a throwaway instance in $SERVICE_DIR with
# TLS from a test certificate authority. It listens on 127.0.0.1, 127.0.0.2
# and 127.0.0.3: implicit TLS on one port, STARTTLS on another. The
# certificate names localhost and 127.0.0.1 only, so 127.0.0.2 meets a wrong
# host name; on 127.0.0.3 TLS is off, so its STARTTLS port offers none.
# Every user name signs in with the one password; each user's mail lives in
# a home of its own, so each test takes a user of its own.
#
# dovecot_start exports CORVANE_TEST_IMAP_TLS_PORT, _STARTTLS_PORT,
# _PASSWORD, _CA (the authority's certificate) and _CONFIG (for
# `doveadm -c`); dovecot_stop stops the instance by its process number.

# shellcheck source=../lib/test_ca.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/test_ca.sh"
# shellcheck source=../lib/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/free_port.sh"

dovecot_unavailable() {
  echo "dovecot: $1; the IMAP tests against Dovecot cannot run" >&2
  [ "${CI:-}" = "true" ] && return 1
  return 0
}

dovecot_start() {
  local tool
  for tool in dovecot doveadm openssl; do
    command -v "$tool" >/dev/null 2>&1 || { dovecot_unavailable "$tool is missing"; return; }
  done
  if [ "$(id -u)" -ne 0 ]; then
    dovecot_unavailable "it must be started as root"
    return
  fi
  id dovecot >/dev/null 2>&1 && id dovenull >/dev/null 2>&1 \
    || { dovecot_unavailable "its system users are missing"; return; }

  local dir="$SERVICE_DIR"
  mkdir -p "$dir/tls" "$dir/run" "$dir/state" "$dir/homes"
  test_ca_make_certificates "$dir/tls" "DNS:localhost,IP:127.0.0.1" \
    || { dovecot_unavailable "the test certificates could not be made"; return; }
  chmod 600 "$dir/tls/server.key"
  chmod 644 "$dir/tls/ca.pem"

  local tls_port starttls_port password
  tls_port="$(test_free_port)" || { dovecot_unavailable "no free port"; return; }
  starttls_port="$(test_free_port)" || { dovecot_unavailable "no free port"; return; }
  while [ "$starttls_port" = "$tls_port" ]; do
    starttls_port="$(test_free_port)" || { dovecot_unavailable "no free port"; return; }
  done
  # Quotes and a backslash on purpose: the password must reach the server
  # quoted correctly.
  password="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')\"x\\y"

  # Mail belongs to the dovecot user: Dovecot never delivers as root.
  chown dovecot:dovecot "$dir/homes"
  cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
instance_name = corvane-test-$tls_port
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1, 127.0.0.2, 127.0.0.3
ssl = yes
ssl_cert = <$dir/tls/server.pem
ssl_key = <$dir/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:~/Maildir
mail_uid = dovecot
mail_gid = dovecot
first_valid_uid = 1
namespace inbox {
  inbox = yes
  separator = /
}
passdb {
  driver = static
  args = password=$password
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=$dir/homes/%u
}
service imap-login {
  inet_listener imap {
    port = $starttls_port
  }
  inet_listener imaps {
    port = $tls_port
    ssl = yes
  }
}
service anvil {
  chroot =
}
local 127.0.0.3 {
  ssl = no
}
CONF
  dovecot -c "$dir/dovecot.conf" >"$dir/start.log" 2>&1 \
    || { cat "$dir/start.log" "$dir/dovecot.log" >&2 2>/dev/null; dovecot_unavailable "the server did not start"; return; }
  local tries=0
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      dovecot_stop
      dovecot_unavailable "the server did not listen"
      return
    fi
    sleep 0.1
  done

  export CORVANE_TEST_IMAP_TLS_PORT="$tls_port"
  export CORVANE_TEST_IMAP_STARTTLS_PORT="$starttls_port"
  export CORVANE_TEST_IMAP_PASSWORD="$password"
  export CORVANE_TEST_IMAP_CA="$dir/tls/ca.pem"
  export CORVANE_TEST_IMAP_CONFIG="$dir/dovecot.conf"
}

dovecot_stop() {
  local pid
  [ -f "$SERVICE_DIR/run/master.pid" ] || return 0
  pid="$(cat "$SERVICE_DIR/run/master.pid")"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  local tries=0
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}
