#!/usr/bin/env bash
# A throw-away PostgreSQL server for the database tests.
#
#   scripts/postgres.sh start DIR   # prints the DSN to use
#   scripts/postgres.sh stop DIR    # stops the server and deletes its files
#
# Uses Debian's postgresql (installed with apt-get when missing). The server listens on 127.0.0.1
# only, on a free port, with password authentication and a password made for this run (kept with
# its files, readable by the server's user only). Its files (data directory, log, socket,
# password) are in DIR/server. PostgreSQL refuses to run as root: as root the server runs as the
# user "postgres", which may not be allowed into DIR or a folder above it, so its files are in a
# directory of its own, /tmp/quelvo-pg.*, that DIR/server links to. The server's commands run
# from that directory, where its user may enter. A start that fails or is interrupted, at any
# point, leaves nothing behind: no server, no files, and not DIR when the start made it.
set -euo pipefail

cmd=${1:?usage: postgres.sh start|stop DIR}
dir=${2:?usage: postgres.sh start|stop DIR}

bindir() {
    local d
    for d in /usr/lib/postgresql/*/bin; do
        # `return 0`, not a bare `return`: in the cleanup that a signal's trap starts, a bare
        # return gives the status the trap began with, and the server would be left running
        if [ -x "$d/pg_ctl" ]; then echo "$d"; return 0; fi
    done
    return 1
}

as_root() { [ "$(id -u)" = 0 ]; }

as_server() {
    if as_root; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Stops the server whose files DIR/server holds, if it runs, and deletes those files.
stop_server() {
    local link=$dir/server home bin owner
    [ -e "$link" ] || [ -L "$link" ] || return 0
    home=$(readlink -m "$link")
    # Only what a start made is deleted: DIR/server itself or the directory in /tmp it links to,
    # which belongs to this user or to the server's.
    case "$home" in
        "$link" | /tmp/quelvo-pg.*) ;;
        *) echo "error: $link leads to $home, which this script did not make" >&2; return 1 ;;
    esac
    if [ "$home" != "$link" ] && [ -e "$home" ]; then
        owner=$(stat -c %U "$home")
        if [ "$owner" != "$(id -un)" ] && [ "$owner" != postgres ]; then
            echo "error: $link leads to $home, which belongs to $owner: not made by this script" >&2
            rm -f "$link"
            return 1
        fi
    fi
    if [ -f "$home/data/postmaster.pid" ] && bin=$(bindir); then
        (cd "$home" && { as_server "$bin/pg_ctl" -D "$home/data" -m fast -w stop ||
                         as_server "$bin/pg_ctl" -D "$home/data" -m immediate -w stop; } >/dev/null 2>&1) || true
    fi
    rm -rf "$home"
    rm -f "$link"
}

# What a start has made, for abandon_start to undo: the directories made for DIR, deepest
# first, and whether DIR/server is the start's own. Each is recorded before it is made, so that
# an interruption at any moment finds it.
made_dirs=()
own_server=

# Undoes a start that did not finish: stops its server and deletes the server's files, then
# removes the directories it made for DIR. Signals are ignored meanwhile.
abandon_start() {
    local d
    trap '' INT TERM
    if [ -n "$own_server" ]; then stop_server || true; fi
    # each one that is there and empty: an interrupted mkdir -p may have made only the upper ones
    for d in "${made_dirs[@]}"; do rmdir "$d" 2>/dev/null || true; done
}

case "$cmd" in
start)
    case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
    d=$dir
    while [ ! -e "$d" ] && [ ! -L "$d" ]; do made_dirs+=("$d"); d=$(dirname "$d"); done
    trap abandon_start EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd -P)
    if [ -e "$dir/server" ] || [ -L "$dir/server" ]; then
        echo "error: $dir/server exists: stop that server first" >&2
        exit 1
    fi
    if ! bindir >/dev/null; then
        apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null
    fi
    bin=$(bindir)
    own_server=1
    if as_root; then
        # The link first, to a name that mktemp only makes up: the directory made next is
        # always found through the link. mkdir fails if someone made that name meanwhile.
        home=$(mktemp -u /tmp/quelvo-pg.XXXXXX)
        ln -s "$home" "$dir/server"
        mkdir -m 700 "$home"
        chown postgres "$home"
    else
        home=$dir/server
        mkdir -m 700 "$home"
    fi
    cd "$home"
    python3 -c 'import secrets; print(secrets.token_urlsafe(24))' >password
    chmod 600 password
    if as_root; then chown postgres password; fi
    as_server "$bin/initdb" -D "$home/data" -U quelvo --auth=scram-sha-256 --pwfile="$home/password" \
        -E UTF8 --locale=C.UTF-8 >initdb.log
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_server "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -w \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$home' -c max_connections=200" \
        start >/dev/null
    echo "postgresql+psycopg://quelvo:$(cat password)@127.0.0.1:$port/postgres"
    trap - EXIT INT TERM
    ;;
stop)
    if [ -d "$dir" ]; then
        dir=$(cd "$dir" && pwd -P)
        stop_server
    fi
    ;;
*)
    echo "usage: postgres.sh start|stop DIR" >&2
    exit 2
    ;;
esac
