#!/usr/bin/env bash
# compositor-test.sh RUN APP_DIR TOOL_DIR SHOT_DIR: the built program under one of Debian's
# Wayland compositors, started here in a runtime folder and a network namespace of its own
# (only lo), the compositor and the program run by an unprivileged user (Sway and Cage refuse
# root). RUN names the compositor and its backend:
#   weston      Weston's desktop shell, headless (it has no seat there: F11 is not pressed)
#   weston-x11  the same shell on its X11 backend on an Xvfb, whose keys xdotool presses
#   sway        Sway, headless; keys through a virtual keyboard (wtype)
#   cage-x11    Cage, the kiosk compositor, with the program as its one client, on its X11
#               backend on an Xvfb (headless, its output answers a screenshot of a screen that
#               has stopped changing with the buffer it would draw into next: a frame from long
#               before, here the window's first, empty one)
#   mutter      Mutter (GNOME), headless; no screenshot (its screen cast needs a PipeWire
#               stream that never starts here), judged by the protocol and staying up
#   mutter-x11  Mutter nested on an Xvfb: screenshots and F11
# Scenarios (each stays up 20 s): demo (the demo page); pc, an address that does not answer
# (the panel), then a second start that hands --mode demo to the first; fullscreen (the demo
# page full screen, and where keys can be pressed, F11 leaves it for a maximised window and
# F11 comes back). Judged from outside: whether the program still runs, the window sizes the
# compositor configured and the window took (the Wayland protocol log, WAYLAND_DEBUG), the
# screenshots (which screen their colours show, where the window's content lies) and on Sway
# its window tree. Screenshots go to SHOT_DIR/wayland-RUN-SCENARIO.png; a table row per
# scenario is printed. Exits 0 passed, 1 failed, 77 skipped (not root, or not installed).
set -u
run=${1:?RUN}
app_dir=$(realpath "${2:?APP_DIR}")
tool_dir=$(realpath "${3:?TOOL_DIR}")
shot_dir=${4:?SHOT_DIR}

if [ "$(id -u)" -ne 0 ]; then
    echo "compositor-test: a network namespace and an unprivileged user need root; skipped"
    exit 77
fi
if [ -z "${QM_COMPOSITOR_NETNS:-}" ]; then
    QM_COMPOSITOR_NETNS=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up

compositor=${run%-x11}
needed=("$compositor" setpriv dbus-daemon)
case $run in
weston) needed+=(weston-screenshooter) ;;
sway) needed+=(swaymsg grim wtype jq) ;;
esac
[[ $run == *-x11 ]] && needed+=(Xvfb xdotool)
for tool in "${needed[@]}"; do
    if ! command -v "$tool" >/dev/null; then
        echo "compositor-test: $tool is not installed (scripts/setup.sh installs it); skipped"
        exit 77
    fi
done

# The unprivileged user: nobody, whose files here live in a folder of this run's own.
user=nobody
uid=$(id -u "$user") gid=$(id -g "$user")
work=$(mktemp -d)
chmod 755 "$work"
runtime=$work/runtime home=$work/home shots=$work/shots
mkdir -p "$runtime" "$home" "$shots"
chmod 700 "$runtime"
chown "$uid:$gid" "$runtime" "$home" "$shots"
mkdir -p "$shot_dir"

pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${QM_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The command line that runs a command as the user with this run's environment (VAR=value
# words may come first), in $cmd.
user_command() {
    cmd=(setpriv --reuid="$uid" --regid="$gid" --clear-groups
        env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8
        XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
        XDG_CACHE_HOME="$home/.cache" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
        ${DISPLAY:+DISPLAY=$DISPLAY} ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY} "$@")
}
as_user() {
    user_command "$@"
    "${cmd[@]}"
}
# Starts a command as the user in the background, output to OUT; its pid is in $started.
start_user() {
    local out=$1
    shift
    user_command "$@"
    "${cmd[@]}" >"$out" 2>&1 &
    started=$!
    pids+=("$started")
}
# Waits until the command given succeeds, looking again every 0.2 s, for SECONDS at most.
wait_for() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.2
    done
}
alive() { kill -0 "$1" 2>/dev/null; }
fail() {
    echo "compositor-test $run: FAIL: $*"
    failed=1
}

# --- the compositor ---
unset DISPLAY WAYLAND_DISPLAY
start_user "$work/bus.log" dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$runtime/bus"
wait_for 10 test -S "$runtime/bus" || { echo "compositor-test: no session bus"; exit 1; }

case $run in
weston-x11 | mutter-x11) screen=(1920 1080) ;;
cage-x11) screen=(1024 768) ;; # the X11 backend's output
*) screen=(1920 1080) ;;
esac
if [[ $run == *-x11 ]]; then
    install -o "$uid" -m 600 /dev/null "$work/display"
    start_user "$work/xvfb.log" sh -c 'exec Xvfb -displayfd 3 -screen 0 "$0" -nolisten tcp -noreset 3>"$1"' \
        "${screen[0]}x${screen[1]}x24" "$work/display"
    wait_for 20 test -s "$work/display" || { echo "compositor-test: Xvfb did not start"; exit 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
    # The pointer starts in the middle of the screen, where it would hover a button of the
    # window (and change its colour): it waits in the corner, over nothing the window shows.
    as_user xdotool mousemove $((screen[0] - 1)) $((screen[1] - 1))
fi

socket=wayland-qm
wlroots=(WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1)
case $run in
weston)
    start_user "$work/compositor.log" weston --backend=headless-backend.so --use-pixman \
        --width="${screen[0]}" --height="${screen[1]}" --socket=$socket --idle-time=0 --debug
    ;;
weston-x11)
    start_user "$work/compositor.log" weston --backend=x11-backend.so --use-pixman \
        --width="${screen[0]}" --height="${screen[1]}" --socket=$socket --idle-time=0 --debug
    ;;
sway)
    printf 'output HEADLESS-1 resolution %sx%s\ndefault_border none\nxwayland disable\n' \
        "${screen[@]}" >"$work/sway.config"
    start_user "$work/compositor.log" WLR_BACKENDS=headless "${wlroots[@]}" \
        sway -c "$work/sway.config"
    ;;
mutter)
    start_user "$work/compositor.log" mutter --headless --wayland --no-x11 \
        --virtual-monitor "${screen[0]}x${screen[1]}" --wayland-display=$socket
    ;;
mutter-x11)
    start_user "$work/compositor.log" MUTTER_DEBUG_DUMMY_MODE_SPECS="${screen[0]}x${screen[1]}" \
        mutter --nested --wayland --no-x11 --wayland-display=$socket
    ;;
esac
compositor_pid=${started:-}
# Sway names its socket itself; Cage starts with each scenario.
find_socket() {
    local found
    found=$(find "$runtime" -maxdepth 1 -name 'wayland-*' -type s -printf '%f\n' | head -n1)
    [ -n "$found" ] && socket=$found
}
if [[ $run != cage* ]]; then
    if ! wait_for 30 find_socket; then
        echo "compositor-test: $run did not start"
        cat "$work/compositor.log"
        exit 1
    fi
    export WAYLAND_DISPLAY=$socket
fi
if [ "$run" = sway ]; then
    # A virtual keyboard kept for the whole run, so that the program has a keyboard from its
    # start: one made for a key press alone is gone before a client binds it.
    start_user "$work/keyboard.log" wtype -s 3000000
fi

# --- what the tests look at ---
quillmere=$app_dir/quillmere
app_env=(GDK_BACKEND=wayland GTK_A11Y=none SDL_AUDIODRIVER=dummy WAYLAND_DEBUG=client)

# Saves a screenshot as SHOT_DIR/wayland-RUN-NAME.png; its path (empty where none is taken).
shoot() {
    local name=$1 path=$shot_dir/wayland-$run-$1.png
    rm -f "$shots"/*.png
    case $run in
    *-x11) as_user "$tool_dir/screen-shot" "$shots/$name.png" >/dev/null 2>&1 ;;
    weston) (cd "$shots" && as_user weston-screenshooter >/dev/null 2>&1) ;;
    sway) as_user grim "$shots/$name.png" >/dev/null 2>&1 ;;
    mutter) return 0 ;;
    esac
    local made
    made=$(find "$shots" -name '*.png' | head -n1)
    [ -n "$made" ] && cp "$made" "$path" && echo "$path"
}
# colour-area's answer for one colour of a screenshot: share left top right bottom.
colour() { "$tool_dir/colour-area" "$1" "$2" | sed -n 2p | cut -d' ' -f2-; }
background=18,20,23 panel=30,33,38 signal=120,196,128 gold=242,181,74
# Which screen a screenshot shows: demo (the demo page: its strips and their green meters),
# panel (the connect screen's gold Retry button and no meters) or other.
screen_shown() {
    local strips meters buttons
    read -r strips _ < <(colour "$1" $panel)
    read -r meters _ < <(colour "$1" $signal)
    read -r buttons _ < <(colour "$1" $gold)
    if awk "BEGIN { exit !($strips > 0.03 && $meters > 0.0005) }"; then
        echo demo
    elif awk "BEGIN { exit !($buttons > 0.003 && $meters == 0) }"; then
        echo panel
    else
        echo other
    fi
}
# The window's state as the compositor shows it: fullscreen, maximised or "other ...". On
# Sway its window tree; elsewhere the screenshot: the page's background reaches every edge of
# a full screen, and of a maximised window every edge but the top (a title bar or a panel).
window_state() {
    if [ "$run" = sway ]; then
        as_user sh -c 'swaymsg -s "$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock)" -t get_tree' |
            jq -r --argjson w "${screen[0]}" --argjson h "${screen[1]}" '
                [.. | objects | select(.type? == "con" and .pid? != null)][0] |
                if .fullscreen_mode == 1 then "fullscreen"
                elif .rect.width == $w and .rect.height == $h then "maximised"
                else "other \(.rect.width)x\(.rect.height)" end'
        return
    fi
    local shot=$1 share left top right bottom
    read -r share left top right bottom < <(colour "$shot" $background)
    if [ "$left $top $right $bottom" = "0 0 ${screen[0]} ${screen[1]}" ]; then
        echo fullscreen
    elif [ "$left $right $bottom" = "0 ${screen[0]} ${screen[1]}" ] && [ "$top" -gt 0 ]; then
        echo maximised
    else
        echo "other ($left,$top)-($right,$bottom)"
    fi
}
# From the program's protocol log: the first size the compositor configured (W×H, 0×0 where
# it leaves the size to the window), the window's first and last size (its geometry).
configured() {
    grep -oE 'xdg_toplevel@[0-9]+\.configure\([0-9]+, [0-9]+' "$1" | head -n1 |
        sed -E 's/.*\(([0-9]+), ([0-9]+)/\1×\2/'
}
geometry() {
    grep -oE 'set_window_geometry\(-?[0-9]+, -?[0-9]+, [0-9]+, [0-9]+' "$1" | "$2" -n1 |
        sed -E 's/.*, ([0-9]+), ([0-9]+)$/\1×\2/'
}
last_geometry() { geometry "$1" tail; }

# Starts the program with ARGS: on Cage as the compositor's one client (a kiosk), elsewhere
# as a client of the running compositor. Sets $app (the process to watch) and $app_log.
launch() {
    local name=$1
    shift
    app_log=$work/$name.log
    if [[ $run == cage* ]]; then
        start_user "$app_log" WLR_BACKENDS=x11 "${wlroots[@]}" "${app_env[@]}" \
            cage -- "$quillmere" "$@"
        app=$started
        socket=
        wait_for 30 find_socket || return 1
        export WAYLAND_DISPLAY=$socket
    else
        start_user "$app_log" "${app_env[@]}" "$quillmere" "$@"
        app=$started
    fi
}
# Ends the program as SIGTERM does (as its window's close would); on Cage the compositor ends
# with its one client.
finish() {
    local child
    if [[ $run == cage* ]]; then
        for child in $(cat "/proc/$app/task/$app/children" 2>/dev/null); do
            [ "$(cat "/proc/$child/comm" 2>/dev/null)" = quillmere ] && kill "$child"
        done
    else
        kill "$app" 2>/dev/null
    fi
    wait_for 20 eval '! alive $app' || kill -9 "$app" 2>/dev/null
    wait "$app" 2>/dev/null
    rm -f "$runtime"/wayland-*.lock
    [[ $run == cage* ]] && unset WAYLAND_DISPLAY
}
# Screenshots until one shows WANT (demo or panel), for 60 s at most; its path in $shot.
shot_showing() {
    local want=$1 name=$2
    shot=
    [ "$run" = mutter ] && return 0
    wait_for 60 eval '! alive $app || { shot=$(shoot $name) && [ -n "$shot" ] &&
        [ "$(screen_shown "$shot")" = "$want" ]; }' && alive "$app"
}
# Waits until the window's state (looked at through a fresh screenshot) is WANT; 20 s at most.
state_becomes() {
    local want=$1 name=$2
    wait_for 20 eval 'shot=$(shoot $name) && [ "$(window_state "$shot")" = "$want" ]'
}
press_f11() {
    case $run in
    sway) as_user wtype -k F11 ;;
    *-x11) as_user xdotool mousemove $((screen[0] - 1)) $((screen[1] - 1)) key F11 ;;
    *) return 1 ;;
    esac
}
keys() { [ "$run" = sway ] || [[ $run == *-x11 ]]; }
# Whether the window keeps the output's size (where no screenshot shows it).
fills_output() {
    [ "$(last_geometry "$app_log")" = "${screen[0]}×${screen[1]}" ]
}

# One row of the table: scenario, what it showed.
rows=()
row() { rows+=("| $run | $1 | $2 |"); }
failed=0
stay=20

# scenario NAME WANT STATE ARGS...: starts the program, sees it show WANT in STATE, and has it
# stay up for the stay-up window; the program is left running.
scenario() {
    local name=$1 want=$2 state=$3
    shift 3
    launch "$name" "$@" || { fail "$name: no compositor socket"; row "$name" "did not start"; return 1; }
    if ! shot_showing "$want" "$name"; then
        fail "$name: the screen is not the $want (${shot:-no screenshot}); log: $(tail -n3 "$app_log")"
    fi
    local end=$((SECONDS + stay))
    while alive "$app" && [ "$SECONDS" -lt "$end" ]; do sleep 0.5; done
    if ! alive "$app"; then
        fail "$name: ended: $(grep -v '^\[' "$app_log" | tail -n5)"
        row "$name" "ended: $(grep -m1 -E 'rror' "$app_log")"
        return 1
    fi
    local seen=$want shown
    if [ "$run" = mutter ]; then
        fills_output || fail "$name: the window is $(last_geometry "$app_log"), not the output's size"
        seen="(no screenshot) window $(last_geometry "$app_log")"
    else
        shot=$(shoot "$name")
        shown=$(screen_shown "$shot")
        [ "$shown" = "$want" ] || fail "$name: after ${stay} s the screen is $shown ($shot)"
        local now
        now=$(window_state "$shot")
        [ "$now" = "$state" ] || fail "$name: the window is $now, not $state"
        seen="$shown, $now, window $(last_geometry "$app_log")"
    fi
    summary="stayed ${stay} s; $seen; first configure $(configured "$app_log"), first frame $(geometry "$app_log" head)"
}

# demo: the demo page in a maximised window.
if scenario demo demo maximised --mode demo; then
    row demo "$summary"
    finish
fi

# pc: a pc-mode address that does not answer shows the panel; a second start hands over
# --mode demo, and the window shows the demo page.
if scenario pc panel maximised --mode pc 127.0.0.9; then
    again=$(
        as_user GDK_BACKEND=wayland GTK_A11Y=none "$quillmere" --mode demo >"$work/again.log" 2>&1
        echo $?
    )
    handed="second start exited $again"
    [ "$again" = 0 ] || fail "pc: the second start exited $again: $(tail -n3 "$work/again.log")"
    if [ "$run" != mutter ]; then
        if shot_showing demo pc-handed-over; then
            handed+=", then the demo page"
        else
            fail "pc: the second start's --mode demo did not reach the window ($shot)"
            handed+=", the window still $(screen_shown "$shot")"
        fi
    fi
    row pc "$summary; $handed"
    finish
fi

# fullscreen: the demo page full screen; F11 leaves it for a maximised window, F11 again
# comes back.
if scenario fullscreen demo fullscreen --mode demo --fullscreen; then
    if keys; then
        press_f11
        if state_becomes maximised f11-left; then
            summary+="; F11: maximised ($(last_geometry "$app_log"))"
        else
            fail "fullscreen: F11 did not leave full screen for a maximised window ($(window_state "$shot"))"
            summary+="; F11: $(window_state "$shot")"
        fi
        press_f11
        if state_becomes fullscreen f11-back; then
            summary+=", F11: full screen"
        else
            fail "fullscreen: the second F11 did not come back to full screen"
        fi
    else
        summary+="; F11 not pressed (no keyboard on this backend)"
    fi
    row fullscreen "$summary"
    finish
fi

[ -n "$compositor_pid" ] && ! alive "$compositor_pid" && fail "the compositor ended"
printf '%s\n' "${rows[@]}"
exit "$failed"
