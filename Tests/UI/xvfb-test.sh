#!/usr/bin/env bash
# Runs one test program on an X display of its own: starts Xvfb on a free display number,
# runs the command with DISPLAY set, and stops that Xvfb by its process id. Any desktop the
# caller has is left out (no WAYLAND_DISPLAY, no session bus of the desktop).
set -u
fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$fd_file" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 200); do
    [ -s "$fd_file" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.02
done
display=$(head -n1 "$fd_file")
rm -f "$fd_file"
if [ -z "$display" ]; then
    echo "xvfb-test: Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null
    exit 1
fi
export DISPLAY=":$display" GDK_BACKEND=x11 GSK_RENDERER=cairo NO_AT_BRIDGE=1
# Under AddressSanitizer: what the GUI libraries keep until exit is not reported (lsan.supp).
# They are built without frame pointers, so only the slow unwinder sees the frames inside
# them that the suppressions name.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
unset WAYLAND_DISPLAY
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit "$status"
