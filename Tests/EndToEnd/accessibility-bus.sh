#!/usr/bin/env bash
# accessibility-bus.sh COMMAND [ARG...]: runs COMMAND on a D-Bus session bus of its own with
# the accessibility bus of at-spi2-core beside it, as a desktop session has them, so that a
# test reads the program's accessible tree as a screen reader does. Both end with COMMAND;
# the buses' sockets live in a private runtime folder, so tests running at once never meet.
set -u
launcher=/usr/libexec/at-spi-bus-launcher
if [ "${QM_ACCESSIBILITY_BUS:-}" != inside ]; then
    for tool in dbus-run-session "$launcher"; do
        command -v "$tool" >/dev/null || { echo "accessibility-bus: $tool is missing" >&2; exit 77; }
    done
    runtime=$(mktemp -d)
    chmod 700 "$runtime"
    XDG_RUNTIME_DIR=$runtime QM_ACCESSIBILITY_BUS=inside dbus-run-session -- "$0" "$@"
    status=$?
    rm -rf "$runtime"
    exit "$status"
fi

"$launcher" --launch-immediately &
launcher_pid=$!
for _ in $(seq 200); do
    [ -S "$XDG_RUNTIME_DIR/at-spi/bus" ] && break
    sleep 0.05
done
[ -S "$XDG_RUNTIME_DIR/at-spi/bus" ] || { echo "accessibility-bus: no accessibility bus" >&2; exit 1; }
"$@"
status=$?
kill "$launcher_pid" 2>/dev/null
wait "$launcher_pid" 2>/dev/null
exit "$status"
