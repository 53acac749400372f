#!/usr/bin/env bash
# in-root.sh [--net] [--bind FROM:TO]... ROOT COMMAND...: runs COMMAND as root inside ROOT, a
# Debian root folder, as on a machine of its own: private mount, PID, IPC and UTS namespaces,
# and a network namespace with only lo unless --net keeps this machine's network. /proc, /dev
# and /sys are this machine's, /tmp and /run fresh tmpfs; each --bind mounts this machine's
# FROM at ROOT's TO (after those, so it may land in /tmp or /run). ROOT is made the root of its
# mount namespace (not a chroot), so that bubblewrap inside can make its namespaces. COMMAND
# starts with an empty environment but PATH, HOME=/root, LANG=C.UTF-8. Whatever COMMAND leaves
# running ends with it: the namespace's first process is killed when this script is.
set -eu
net=--net
binds=()
while [ $# -gt 0 ]; do
    case $1 in
    --net) net= ;;
    --bind) binds+=("$2"); shift ;;
    *) break ;;
    esac
    shift
done
root=$1
shift
exec unshare --mount $net --pid --ipc --uts --kill-child --propagation private -- "$BASH" -c '
set -eu
root=$1
count=$2
shift 2
mount --rbind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
while [ "$count" -gt 0 ]; do
    from=${1%%:*}
    to=$root${1#*:}
    [ -d "$from" ] && mkdir -p "$to" || touch "$to"
    mount --bind "$from" "$to"
    shift
    count=$((count - 1))
done
ip link set lo up 2>/dev/null || true
hostname quillmere-test
cd "$root"
# The root folder becomes the mount namespace'"'"'s own root, as switch_root makes it; chroot
# then only enters it (bubblewrap refuses to make a user namespace inside a chroot).
mount --move . /
exec chroot . /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
' in-root "$root" "${#binds[@]}" "${binds[@]}" "$@"
