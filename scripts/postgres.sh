#!/usr/bin/env bash
# A throw-away PostgreSQL server for the database tests.
#
#   scripts/postgres.sh start DIR   # prints the DSN to use; the server lives in DIR
#   scripts/postgres.sh stop DIR
#
# Uses Debian's postgresql (installed with apt-get when missing). The data directory is in
# DIR, the server listens on 127.0.0.1 only, on a free port, with password authentication
# and a password made for this run (kept in DIR, readable by its owner only). PostgreSQL
# refuses to run as root: as root the server runs as the user "postgres".
set -euo pipefail

cmd=${1:?usage: postgres.sh start|stop DIR}
dir=${2:?usage: postgres.sh start|stop DIR}

bindir() {
    local d
    for d in /usr/lib/postgresql/*/bin; do
        if [ -x "$d/pg_ctl" ]; then echo "$d"; return; fi
    done
    return 1
}

as_server() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
    if ! bindir >/dev/null; then
        apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null
    fi
    bin=$(bindir)
    mkdir -p "$dir"
    chmod 700 "$dir"
    [ "$(id -u)" = 0 ] && chown postgres "$dir"
    python3 -c 'import secrets; print(secrets.token_urlsafe(24))' >"$dir/password"
    chmod 600 "$dir/password"
    [ "$(id -u)" = 0 ] && chown postgres "$dir/password"
    as_server "$bin/initdb" -D "$dir/data" -U quelvo --auth=scram-sha-256 --pwfile="$dir/password" \
        -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$dir' -c max_connections=200" \
        start >/dev/null
    echo "postgresql+psycopg://quelvo:$(cat "$dir/password")@127.0.0.1:$port/postgres"
    ;;
stop)
    bin=$(bindir)
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    fi
    ;;
*)
    echo "usage: postgres.sh start|stop DIR" >&2
    exit 2
    ;;
esac
