# Sourced by scripts/test and scripts/run: starts the services tests and a
# display-less run need, each in a private directory, and stops them on exit.
# Sets DISPLAY, XDG_RUNTIME_DIR/PULSE_SERVER, DBUS_SESSION_BUS_ADDRESS.

VELLACOR_SERVICES_DIR="$(mktemp -d /tmp/vellacor-services.XXXXXX)"
VELLACOR_SERVICE_PIDS=()

stop_services() {
  local pid
  for pid in "${VELLACOR_SERVICE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  # wait only knows this shell's children; a daemon of another parent (the
  # keyring) is polled until it has gone.
  for pid in "${VELLACOR_SERVICE_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$VELLACOR_SERVICES_DIR"
}

free_display() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "$n"
}

start_xvfb() {
  local n
  n="$(free_display)"
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp +extension XTEST >"$VELLACOR_SERVICES_DIR/xvfb.log" 2>&1 &
  VELLACOR_SERVICE_PIDS+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start" >&2; cat "$VELLACOR_SERVICES_DIR/xvfb.log" >&2; return 1; }
  openbox --sm-disable --config-file "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/openbox-rc.xml" \
    >"$VELLACOR_SERVICES_DIR/openbox.log" 2>&1 &
  VELLACOR_SERVICE_PIDS+=($!)
  # A window mapped while the window manager is still starting can be left
  # unmanaged: wait until it announces itself on the root window.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" ||
    { echo "openbox did not start" >&2; cat "$VELLACOR_SERVICES_DIR/openbox.log" >&2; return 1; }
}

start_pulseaudio() {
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

start_dbus_keyring() {
  eval "$(dbus-launch --sh-syntax)"
  VELLACOR_SERVICE_PIDS+=("$DBUS_SESSION_BUS_PID")
  eval "$(printf 'vellacor-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  if [ -n "${GNOME_KEYRING_CONTROL:-}" ] || pgrep -f gnome-keyring-daemon >/dev/null; then
    local kp
    kp="$(pgrep -n -f gnome-keyring-daemon || true)"
    [ -n "$kp" ] && VELLACOR_SERVICE_PIDS+=("$kp")
  fi
  export DBUS_SESSION_BUS_ADDRESS
}
