#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent and quiet when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# The group whose members (the GUI client's users) may open the driver's control device.
if ! getent group qel >/dev/null; then
  $sudo groupadd --system qel
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another package manager may hold apt's locks (a fresh machine's own updates in its first minutes):
# apt-get is run again while it reports a held lock, up to QEL_APT_LOCK_WAIT seconds in all
# (default 600); apt-get itself waits for the dpkg lock meanwhile.
lock_wait=${QEL_APT_LOCK_WAIT:-600}
[[ $lock_wait =~ ^[0-9]+$ ]] || { echo "install-deps.sh: QEL_APT_LOCK_WAIT is not a number of seconds: $lock_wait" >&2; exit 2; }
lock_deadline=$((SECONDS + lock_wait))
apt_get() {
  local out rc left
  while :; do
    left=$((lock_deadline - SECONDS))
    [ $left -gt 0 ] || left=0
    rc=0
    out=$($sudo apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>&1) || rc=$?
    if [ $rc -eq 0 ]; then
      return 0
    fi
    if ! grep -q -E 'Could not get lock|Unable to lock|Unable to acquire the dpkg' <<<"$out"; then
      printf '%s\n' "$out" >&2
      return $rc
    fi
    if [ $SECONDS -ge $lock_deadline ]; then
      printf '%s\n' "$out" >&2
      echo "install-deps.sh: another package manager held apt's lock for ${lock_wait} s; run this again once it" \
        "has finished (QEL_APT_LOCK_WAIT sets the wait)" >&2
      exit 1
    fi
    [ -n "${lock_told:-}" ] || echo "install-deps.sh: another package manager holds apt's lock; waiting up to ${lock_wait} s"
    lock_told=yes
    sleep 1
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
# Whether process $1 started no later than its pid file $2 was written: the number of a daemon
# that ended may belong to any later process, a test's own instance of the same program included.
started_before() {
  local age written
  age=$(ps -o etimes= -p "$1" 2>/dev/null | tr -d ' ')
  written=$(stat -c %Y "$2" 2>/dev/null)
  [[ $age =~ ^[0-9]+$ ]] && [[ $written =~ ^[0-9]+$ ]] && [ $(($(date +%s) - age)) -le $((written + 1)) ]
}
# The packaged proxy daemon must not run on its own; tests start their own instances. Stop only
# the service the package started (its unit, or the process its pid file names), never other
# instances of the same program that tests or users run.
stop_packaged_proxy() {
  if [ -d /run/systemd/system ]; then
    $sudo systemctl stop tinyproxy.service || true
    return
  fi
  local conf=/etc/tinyproxy/tinyproxy.conf pidfile pid
  [ -r "$conf" ] || return 0
  pidfile=$(awk 'tolower($1) == "pidfile" { gsub(/"/, "", $2); print $2; exit }' "$conf")
  [ -n "$pidfile" ] && [ -r "$pidfile" ] || return 0
  pid=$(head -n 1 "$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/bin/tinyproxy ] && started_before "$pid" "$pidfile"; then
    $sudo kill "$pid" || true
  fi
}
if [ -x /usr/bin/tinyproxy ]; then
  stop_packaged_proxy >/dev/null 2>&1
fi
# Likewise the packaged web server: the update tests start nginx themselves with their own
# configuration; the service the package may have started is stopped by its own pid file.
stop_packaged_web_server() {
  if [ -d /run/systemd/system ]; then
    $sudo systemctl stop nginx.service || true
    return
  fi
  local pid
  [ -r /run/nginx.pid ] || return 0
  pid=$(head -n 1 /run/nginx.pid)
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/nginx ] && started_before "$pid" /run/nginx.pid; then
    $sudo kill "$pid" || true
  fi
}
if [ -x /usr/sbin/nginx ]; then
  stop_packaged_web_server >/dev/null 2>&1
fi
