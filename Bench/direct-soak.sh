#!/usr/bin/env bash
# direct-soak.sh [MINUTES] [BUILD]: direct mode for a long while, its monitor playing and its
# page busy, on an Xvfb display, a D-Bus session bus and a network namespace of its own (root).
# Every 30 s: RSS and USS of the program's process tree (the program and WebKit's processes),
# its open files and threads, whether the main thread answers and the stream still plays; at
# the end the growth of each per hour, fitted over the samples after the first five minutes.
# MINUTES defaults to 30, BUILD to build/dev.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
build=$(realpath "${2:-build/dev}")
[ "$(id -u)" -eq 0 ] || { echo "direct-soak: needs root (a network namespace)" >&2; exit 1; }
[ -x "$build/Quillmere/quillmere" ] || { echo "direct-soak: build $build first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
finish() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

# An app folder of the bench's own (the program finds its folder from its own path): the
# engine's real page, with a script that presses Listen and moves the volume slider 60 times
# a second, as a hand dragging it would.
app=$work/app
mkdir -p "$app/Frameworks" "$work/home"
cp "$build/Quillmere/quillmere" "$app/"
for item in Info.json config demo nodejs-project; do ln -s "$build/Quillmere/$item" "$app/$item"; done
for item in "$build"/Quillmere/Frameworks/*; do ln -s "$item" "$app/Frameworks/"; done
cp -r "$build/Quillmere/web" "$app/web"
cat > "$app/web/soak.js" <<'EOF'
window.addEventListener('load', () => {
  const listen = document.getElementById('listen');
  const volume = document.getElementById('volume');
  setTimeout(() => listen.click(), 1000);
  let step = 0;
  setInterval(() => {
    volume.value = String(0.5 + 0.5 * Math.sin(step++ / 30));
    volume.dispatchEvent(new Event('input'));
  }, 1000 / 60);
});
EOF
sed -i 's|</body>|<script src="soak.js"></script></body>|' "$app/web/index.html"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
       XDG_CACHE_HOME=$work/home/.cache GDK_BACKEND=x11 SDL_AUDIODRIVER=dummy
unset WAYLAND_DISPLAY
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.1; done

unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$app/quillmere" \
    >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
pids+=("$app_pid")

tree() {
    local p=$1
    echo "$p"
    for t in /proc/"$p"/task/*; do
        for c in $(cat "$t/children" 2>/dev/null); do tree "$c"; done
    done
}
# kB of a field summed over the tree's processes
sum_status() { local f=$1; shift; for p; do awk -v f="$f:" '$1 == f { print $2 }' /proc/"$p"/status 2>/dev/null; done | awk '{ s += $1 } END { print s + 0 }'; }
sum_uss() { for p; do awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' /proc/"$p"/smaps_rollup 2>/dev/null; done | awk '{ s += $1 } END { print s + 0 }'; }
sum_fds() { for p; do ls /proc/"$p"/fd 2>/dev/null | wc -l; done | awk '{ s += $1 } END { print s + 0 }'; }
answers() {
    gdbus call --session --dest org.quillmere.Quillmere --object-path /org/quillmere/Quillmere \
        --method org.gtk.Actions.List --timeout 20 >/dev/null 2>&1 && echo yes || echo NO
}
playing() {
    nsenter --net=/proc/"$app_pid"/ns/net ss -Htnp state established '( dport = :8080 )' |
        grep -q "pid=$app_pid," && echo yes || echo NO
}

echo "direct-soak: $minutes min, build $build, pid $app_pid"
sleep 30
samples=$work/samples
printf '%6s %9s %9s %9s %9s %6s %8s %8s %7s %7s\n' s rss_MiB uss_MiB app_rss app_uss fds threads procs answers playing
for i in $(seq 0 $((minutes * 2))); do
    kill -0 "$app_pid" 2>/dev/null || { echo "direct-soak: the program ended"; tail "$work/app.err"; exit 1; }
    mapfile -t procs < <(tree "$app_pid")
    rss=$(sum_status VmRSS "${procs[@]}")
    uss=$(sum_uss "${procs[@]}")
    app_rss=$(sum_status VmRSS "$app_pid")
    app_uss=$(sum_uss "$app_pid")
    fds=$(sum_fds "${procs[@]}")
    threads=$(sum_status Threads "${procs[@]}")
    line=$(printf '%6d %9.1f %9.1f %9.1f %9.1f %6d %8d %8d %7s %7s' $((i * 30)) \
        "$(echo "$rss / 1024" | bc -l)" "$(echo "$uss / 1024" | bc -l)" \
        "$(echo "$app_rss / 1024" | bc -l)" "$(echo "$app_uss / 1024" | bc -l)" \
        "$fds" "$threads" "${#procs[@]}" "$(answers)" "$(playing)")
    echo "$line" | tee -a "$samples"
    [ "$i" -lt $((minutes * 2)) ] && sleep 30
done

# Least-squares slope per hour of each column, over the samples from five minutes on.
echo "growth per hour (samples from 300 s on):"
awk '$1 >= 300 { n++; x = $1 / 3600; sx += x; sxx += x * x
                 for (c = 2; c <= 7; c++) { sy[c] += $c; sxy[c] += x * $c } }
     END { if (n < 2) { print "  too few samples"; exit }
           split("rss_MiB uss_MiB app_rss_MiB app_uss_MiB fds threads", name, " ")
           for (c = 2; c <= 7; c++)
               printf "  %-12s %+8.2f\n", name[c - 1], (n * sxy[c] - sx * sy[c]) / (n * sxx - sx * sx) }' \
    "$samples"
grep -c "Debugger listening" "$work/app.err" | sed 's/^/debugger lines in the log: /'
