#!/usr/bin/env bash
# The test services stop exactly what they started: nothing of theirs stays
# behind (the bus's activated helpers included), and a keyring of another
# session is left alone.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Another session's keyring that comes up just as this run starts its own:
# the run must stop its own, never the newest of that name.
shim="$(mktemp -d)"
cat >"$shim/gnome-keyring-daemon" <<SHIM
#!/usr/bin/env bash
(
  sleep 0.3
  env -i setsid bash -c 'exec -a gnome-keyring-daemon sleep 300' </dev/null >/dev/null 2>&1 &
  echo \$! >"$shim/other"
) &
PATH="$PATH" exec gnome-keyring-daemon "\$@"
SHIM
chmod +x "$shim/gnome-keyring-daemon"
trap 'kill "$(cat "$shim/other" 2>/dev/null)" 2>/dev/null; rm -rf "$shim"' EXIT

note="$(mktemp)"
(
  PATH="$shim:$PATH"
  # shellcheck source=../../scripts/services.sh
  source "$root/scripts/services.sh"
  trap stop_services EXIT
  start_xvfb && start_pulseaudio && start_dbus_keyring || exit 1
  echo "$VELLACOR_SERVICES_DIR" >"$note"
  # The secrets service answers on this run's bus.
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.DBus.Peer.Ping >/dev/null || exit 2
  # What a page or a test brings up through the bus: the accessibility bus
  # and the settings service.
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
    >/dev/null || exit 3
  # A client that finds no bus in its environment autolaunches one through
  # the display, as the sound server does before the session bus is up.
  env -u DBUS_SESSION_BUS_ADDRESS dbus-launch --autolaunch="$(cat /etc/machine-id 2>/dev/null ||
    cat /var/lib/dbus/machine-id)" --sh-syntax >/dev/null || exit 4
  gdbus call --session --dest ca.desrt.dconf --object-path /ca/desrt/dconf/Writer/user \
    --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || true
  # The other keyring comes up while this run is still going.
  for _ in $(seq 100); do [ -s "$shim/other" ] && break; sleep 0.05; done
) || fail "the services did not start ($?)"
dir="$(cat "$note")"
rm -f "$note"
[ -n "$dir" ] || fail "no services directory"

# Every process started for the run carries its directory in its environment
# (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS); look without carrying it.
left="$(env -i PATH="$PATH" bash -c '
  for e in /proc/[0-9]*/environ; do
    grep -qzF -- "$1" "$e" 2>/dev/null && p="${e#/proc/}" && echo "${p%/environ} $(tr "\0" " " <"/proc/${p%/environ}/cmdline")"
  done' _ "$dir")"
[ -z "$left" ] || fail "left running:"$'\n'"$left"
other="$(cat "$shim/other" 2>/dev/null)"
[ -n "$other" ] || fail "the other keyring did not start"
kill -0 "$other" 2>/dev/null || fail "another session's keyring was stopped"
[ ! -e "$dir" ] || fail "$dir was not removed"

# The stop runs as the exit trap of a script under `set -e`: a step of it
# that fails must not replace the status of the tests that ran.
for want in 0 3; do
  (
    set -e
    source "$root/scripts/services.sh"
    kept="$VELLACOR_SERVICES_DIR"
    rm() { return 1; }  # a directory that cannot be removed yet
    trap 'stop_services; unset -f rm; rm -rf "$kept"' EXIT
    exit "$want"
  ) 2>/dev/null
  got=$?
  [ "$got" = "$want" ] || fail "a failing step of the stop turned exit status $want into $got"
done
echo "PASS"
