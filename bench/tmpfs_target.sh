# Sourced by the benchmarks that move onto a tmpfs of their own.
# on_tmpfs_target OPTIONS DIR SCRIPT ARGS...: unless MOVE_TARGET is set already (a target given
# by the user, or the run inside the namespace), runs SCRIPT ARGS again in a private mount
# namespace with a tmpfs mounted at DIR with OPTIONS and MOVE_TARGET naming it, then exits with
# its status. DIR goes again at the end when this call made it.
on_tmpfs_target() {
    [ -z "${MOVE_TARGET:-}" ] || return 0
    local options=$1 dir=$2 made=0 rc=0
    shift 2
    [ -e "$dir" ] || made=1
    mkdir -p "$dir"
    unshare -m --propagation private bash -c \
        'mount -t tmpfs -o "$0" none "$1" && MOVE_TARGET=$1 exec bash "${@:2}"' \
        "$options" "$dir" "$@" || rc=$?
    [ "$made" -eq 0 ] || rmdir "$dir"
    exit "$rc"
}
