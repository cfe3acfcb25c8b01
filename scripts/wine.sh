#!/usr/bin/env bash
# Runs the Windows program's tests under Wine, in a prefix of their own.
#   wine.sh start FOLDER [PROGRAM]
#                             makes FOLDER afresh, with a new Wine prefix in
#                             it (nothing when PROGRAM is given and missing)
#   wine.sh run FOLDER ARG... runs "wine64 ARG..." in that prefix
#   wine.sh stop FOLDER       ends the prefix's Wine processes, removes FOLDER
# As root, Wine runs as the user nobody, so that file permissions hold (Wine
# lets root write a read-only file). Every Wine call has a time limit:
# WINE_TIMEOUT seconds, 60 unless set.
set -euo pipefail

command=${1:?usage: wine.sh start|run|stop FOLDER [ARG...]}
folder=${2:?usage: wine.sh start|run|stop FOLDER [ARG...]}
shift 2
case $folder in
  /*/inirefresh-wine-*) ;;
  *) echo "wine.sh: refusing to work on $folder" >&2; exit 2 ;;
esac

# The wine64 package's own programs; the "wine" wrapper is not needed.
wine_program() {
  local path
  for path in $(dpkg -L wine64 2>/dev/null | grep "/$1\$"); do
    if [ -f "$path" ] && [ -x "$path" ]; then
      echo "$path"
      return 0
    fi
  done
  command -v "$1"
}

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi

in_prefix() {
  # A program under a terminal may read from it only in the foreground.
  local foreground=()
  [ -t 0 ] && foreground=(--foreground)
  timeout "${foreground[@]}" -k 5 "$1" "${as_user[@]}" \
    env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$folder/prefix" \
    WINEDEBUG=-all LANG=C.UTF-8 HOME="$folder/home" "${@:2}"
}

case $command in
  start)
    if [ -n "${1:-}" ] && [ ! -e "$1" ]; then
      echo "no $1: the Windows program was not built, nothing to test under Wine"
      exit 0
    fi
    if ! wine=$(wine_program wine64); then
      echo "wine64 is not installed: the Windows program cannot be tested"
      exit 0
    fi
    "$0" stop "$folder"
    mkdir -p "$folder/home" "$folder/prefix"
    [ ${#as_user[@]} -eq 0 ] || chown -R 65534:65534 "$folder"
    # The server, and the services that the prefix starts, stay until "stop",
    # so that each test starts Wine quickly. They must not hold the output of
    # the caller, which waits for it to end.
    log="$folder/wineboot.log"
    server=$(wine_program wineserver64)
    if ! in_prefix 60 "$server" -p </dev/null >"$log" 2>&1 ||
      ! in_prefix 300 "$wine" wineboot -i </dev/null >>"$log" 2>&1; then
      cat "$log"
      exit 1
    fi
    ;;
  run)
    in_prefix "${WINE_TIMEOUT:-60}" "$(wine_program wine64)" "$@"
    ;;
  stop)
    if [ -d "$folder/prefix" ] && server=$(wine_program wineserver64); then
      in_prefix 60 "$server" -k || true
    fi
    # The prefix names the folder of its server's socket (Debian's Wine).
    socket_folder=$(cat "$folder/prefix/wineserver" 2>/dev/null || true)
    case $socket_folder in
      wine-*) rm -rf "${TMPDIR:-/tmp}/${socket_folder%%/*}" ;;
    esac
    rm -rf "$folder"
    ;;
  *)
    echo "wine.sh: unknown command $command" >&2
    exit 2
    ;;
esac
