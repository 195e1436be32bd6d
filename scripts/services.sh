# Sourced by scripts/test and scripts/run: starts the services tests and a
# display-less run need, each in a private directory, and stops them on exit.
# Sets DISPLAY, XDG_RUNTIME_DIR/PULSE_SERVER, DBUS_SESSION_BUS_ADDRESS.

VELLACOR_SERVICES_DIR="$(mktemp -d /tmp/vellacor-services.XXXXXX)"
VELLACOR_SERVICE_PIDS=()
# Everything started from here on carries the run's directory in its
# environment, also what a service starts behind our back (a session bus that
# a client autolaunches through the display, the helpers a bus activates,
# which are handed to init): that is how stop_services finds them.
export VELLACOR_SERVICES_DIR

# The process ids below $1 (its children, theirs, ...), deepest first.
descendants_of() {
  local parent="$1" child
  for child in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
    descendants_of "$child"
    echo "$child"
  done
}

# The processes whose environment names this run's directory, but not this
# shell nor what it runs the search with.
carrying_services_dir() {
  env -u VELLACOR_SERVICES_DIR -u XDG_RUNTIME_DIR -u PULSE_RUNTIME_PATH -u PULSE_SERVER \
    -u DBUS_SESSION_BUS_ADDRESS -u HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CONFIG_HOME \
    bash -c 'for e in /proc/[0-9]*/environ; do
      p="${e#/proc/}"; p="${p%/environ}"
      [ "$p" = "$2" ] || [ "$p" = "$$" ] || [ "$p" = "$BASHPID" ] && continue
      grep -qzF -- "VELLACOR_SERVICES_DIR=$1" "$e" 2>/dev/null && echo "$p"
    done' _ "$VELLACOR_SERVICES_DIR" "$$"
}

stop_services() {
  local pid victims=()
  # What a service started for itself (the bus's activated helpers: the
  # accessibility bus, dconf, ...) goes with it, before it can be reparented.
  for pid in "${VELLACOR_SERVICE_PIDS[@]}"; do
    mapfile -t -O "${#victims[@]}" victims < <(descendants_of "$pid")
    victims+=("$pid")
  done
  for pid in "${victims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${victims[@]}"; do
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  VELLACOR_SERVICE_PIDS=()
  mapfile -t victims < <(carrying_services_dir)
  if [ "${#victims[@]}" -gt 0 ]; then
    kill "${victims[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
      [ -z "$(carrying_services_dir)" ] && break
      sleep 0.1
    done
    mapfile -t victims < <(carrying_services_dir)
    # One may end between the search and the signal.
    [ "${#victims[@]}" -gt 0 ] && { kill -KILL "${victims[@]}" 2>/dev/null || true; }
  fi
  # A process on its way out may still be writing below the directory.
  for _ in $(seq 20); do
    rm -rf "$VELLACOR_SERVICES_DIR" 2>/dev/null && break
    sleep 0.1
  done
  [ -e "$VELLACOR_SERVICES_DIR" ] && echo "services: could not remove $VELLACOR_SERVICES_DIR" >&2
  # Runs as an exit trap under `set -e`: a failure here would replace the
  # exit status of the tests that ran.
  return 0
}

start_xvfb() {
  # Xvfb picks a free display itself and names it once it accepts
  # connections: a number chosen here could be taken by a run starting at the
  # same moment, whose server would then answer in place of this one.
  local file="$VELLACOR_SERVICES_DIR/xvfb.display" pid n=""
  : >"$file"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension XTEST 3>"$file" \
    >"$VELLACOR_SERVICES_DIR/xvfb.log" 2>&1 &
  pid=$!
  VELLACOR_SERVICE_PIDS+=("$pid")
  for _ in $(seq 100); do
    n="$(head -n 1 "$file")"
    [ -n "$n" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$n" ] || { echo "Xvfb did not start" >&2; cat "$VELLACOR_SERVICES_DIR/xvfb.log" >&2; return 1; }
  export DISPLAY=":$n"
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start" >&2; cat "$VELLACOR_SERVICES_DIR/xvfb.log" >&2; return 1; }
  # A window mapped while the window manager is still starting can be left
  # unmanaged: wait until it announces itself on the root window. On a busy
  # machine openbox now and then gives up on the display at once; it is
  # started again then.
  local wm attempt
  for attempt in 1 2 3; do
    openbox --sm-disable --config-file "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/openbox-rc.xml" \
      >>"$VELLACOR_SERVICES_DIR/openbox.log" 2>&1 &
    wm=$!
    VELLACOR_SERVICE_PIDS+=("$wm")
    for _ in $(seq 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "openbox did not start" >&2
  cat "$VELLACOR_SERVICES_DIR/openbox.log" >&2
  return 1
}

start_pulseaudio() {
  # A server named by the caller's environment would answer the readiness
  # check below in place of this run's own.
  unset PULSE_SERVER
  export XDG_RUNTIME_DIR="$VELLACOR_SERVICES_DIR/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export VELLACOR_TEST_SINK=vellacor_test_sink
  export VELLACOR_TEST_SOURCE=vellacor_test_sink.monitor
  # In the foreground of a background job, so that its process id is ours to
  # stop: --disallow-exit makes it refuse "pactl exit".
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=$VELLACOR_TEST_SINK" \
    --load=module-always-sink >"$VELLACOR_SERVICES_DIR/pulse.log" 2>&1 &
  VELLACOR_SERVICE_PIDS+=($!)
  for _ in $(seq 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start" >&2; cat "$VELLACOR_SERVICES_DIR/pulse.log" >&2; return 1; }
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  pactl set-default-sink "$VELLACOR_TEST_SINK"
  pactl set-default-source "$VELLACOR_TEST_SOURCE"
}

# A session bus and a secrets keyring of this run's own, both in the
# foreground of a background job: their process ids are known, never looked up.
start_dbus_keyring() {
  local bus="$VELLACOR_SERVICES_DIR/bus"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus" \
    >"$VELLACOR_SERVICES_DIR/dbus.log" 2>&1 &
  VELLACOR_SERVICE_PIDS+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus"
  for _ in $(seq 100); do
    dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.GetId >/dev/null 2>&1 && break
    sleep 0.1
  done
  # Another session's keyring must not answer for this one.
  unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  printf 'vellacor-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    --control-directory="$VELLACOR_SERVICES_DIR/keyring" >"$VELLACOR_SERVICES_DIR/keyring.log" 2>&1 &
  VELLACOR_SERVICE_PIDS+=($!)
  for _ in $(seq 100); do
    dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
}
