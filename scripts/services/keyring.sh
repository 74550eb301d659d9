# The Secret Service for the keychain tests: a private session bus and
# gnome-keyring on it, with a login keyring unlocked by a throwaway
# password. Everything it writes stays in $SERVICE_DIR.
#
# keyring_start exports DBUS_SESSION_BUS_ADDRESS and
# CORVANE_TEST_SECRET_SERVICE=1; keyring_stop ends the two daemons it
# started, by their process numbers.

keyring_start() {
  local tool
  for tool in dbus-daemon gnome-keyring-daemon gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "keyring: $tool is not installed; the keychain tests cannot reach a Secret Service" >&2
      [ "${CI:-}" = "true" ] && return 1
      return 0
    fi
  done

  local dir="$SERVICE_DIR"
  local bus="unix:path=$dir/bus"
  mkdir -p "$dir"/{home,data,config,cache,runtime}
  chmod 700 "$dir"/{home,data,config,cache,runtime}

  # A bus of our own without activation, so nothing but the daemon started
  # below can own the Secret Service's name.
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --fork --nopidfile \
    --print-pid=3 3>"$dir/dbus.pid" >/dev/null || return 1

  # The unlock password goes on standard input, never on a command line.
  local password
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  (exec env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" DBUS_SESSION_BUS_ADDRESS="$bus" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    < <(printf '%s' "$password") >"$dir/gnome-keyring.log" 2>&1) &
  echo $! >"$dir/gnome-keyring.pid"

  # Ready once the login keyring it made is the default one.
  local tries=0
  until DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session --dest org.freedesktop.secrets \
      --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null \
      | grep -q "/org/freedesktop/secrets/collection/"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "keyring: gnome-keyring did not come up on the private bus" >&2
      cat "$dir/gnome-keyring.log" >&2 || true
      keyring_stop
      [ "${CI:-}" = "true" ] && return 1
      return 0
    fi
    sleep 0.1
  done

  export DBUS_SESSION_BUS_ADDRESS="$bus"
  export CORVANE_TEST_SECRET_SERVICE=1
}

keyring_stop() {
  local file pid
  for file in "$SERVICE_DIR/gnome-keyring.pid" "$SERVICE_DIR/dbus.pid"; do
    [ -f "$file" ] || continue
    pid="$(cat "$file")"
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
  done
}
