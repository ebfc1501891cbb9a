#!/usr/bin/env bash
# Checks the built Debian packages as an administrator would:
#   scripts/test-service.sh release DIR     builds the Release packages (no tests) in DIR, and them in DIR/debs
#   scripts/test-service.sh hardening DIR   hardening-check on both programs, lintian's hardening tags
#   scripts/test-service.sh upgrade DIR     apt upgrades a stand-in of the single "wanlog" 1.26125 package
#   scripts/test-service.sh boot DIR        wanlogd installed in a booted Debian 12 container (systemd-nspawn
#                                           -b, host network): both units, notify, status, daily lines, the
#                                           [Run] program, a DNS name kept on BIND on the host, reload (a
#                                           refused one too), watchdog, exposure
# DIR holds wanlogd_*.deb and wanlog_*.deb of a Release build. upgrade and boot need root, debootstrap and
# systemd-nspawn; they build a Debian 12 root once and keep it in $WANLOG_TEST_CACHE (by default
# /var/cache/wanlog-test), so a later run starts in seconds. What cannot run here exits with 77 and says why.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ $# -eq 2 ]] || { echo "usage: $0 release|hardening|upgrade|boot DIR" >&2; exit 2; }
mode=$1
if [[ $mode == release ]]; then
  source_dir=$(cd "$(dirname "$0")/.." && pwd)
  cmake -S "$source_dir" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWANLOG_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2"
  rm -rf "$2/debs"
  cpack -G DEB -B "$2/debs" --config "$2/CPackConfig.cmake" >/dev/null
  ls "$2"/debs/*.deb
  exit 0
fi
debs=$(cd "$2" && pwd)
wanlogd_deb=$(ls "$debs"/wanlogd_*.deb 2>/dev/null | head -n1)
wanlog_deb=$(ls "$debs"/wanlog_*.deb 2>/dev/null | head -n1)
[[ -n $wanlogd_deb && -n $wanlog_deb ]] || fail "no wanlogd_*.deb and wanlog_*.deb in $debs"
cache=${WANLOG_TEST_CACHE:-/var/cache/wanlog-test}

# ---------------------------------------------------------------------------------------------------------
hardening() {
  command -v hardening-check >/dev/null || skip "hardening-check is missing (devscripts): run scripts/install-deps.sh --test"
  command -v lintian >/dev/null || skip "lintian is missing: run scripts/install-deps.sh --test"
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  dpkg-deb -x "$wanlogd_deb" "$work"
  dpkg-deb -x "$wanlog_deb" "$work"
  local status=0
  # Fortified calls are made only where the compiler knows a buffer's size and cannot prove the call
  # safe; where no call in a program is such, hardening-check finds "only unprotected functions" though
  # the flag was on. So that answer counts when every compile command of the build that made the packages
  # had the flag.
  local commands=$debs/../compile_commands.json fortified=no
  if [[ -f $commands ]] && ! grep '"command"' "$commands" | grep -v -q -- '-D_FORTIFY_SOURCE=2'; then
    fortified=yes
  fi
  # Debian 12's C start files carry no IBT/SHSTK property, so the linker cannot mark any program on it as
  # protected (Debian's own sshd or curl show the same "no"); then the protection's instructions must be in
  # the code at least, ready for a system whose start files have it.
  local start_files_cet=no
  if readelf -n /usr/lib/x86_64-linux-gnu/crt1.o 2>/dev/null | grep -q 'IBT'; then
    start_files_cet=yes
  fi
  for program in "$work/usr/bin/wanlogd" "$work/usr/bin/wanlog"; do
    local report
    report=$(hardening-check "$program" 2>&1) || true
    echo "$report"
    while IFS= read -r line; do
      [[ $line == " "*:* ]] || continue
      case "$line" in
        *": yes"*) ;;
        *"Fortify Source functions: unknown"*) ;;
        *"Fortify Source functions: no, only unprotected functions found"*)
          [[ $fortified == yes ]] || { echo "not fortified: $line (and not every compile command had -D_FORTIFY_SOURCE=2)" >&2; status=1; } ;;
        *"Stack clash protection: unknown"*) ;;
        *"Control flow integrity: no"*)
          if [[ $start_files_cet == yes || $(objdump -d "$program" | grep -c endbr64) -eq 0 ]]; then
            echo "not hardened: $line" >&2
            status=1
          fi ;;
        *) echo "not hardened: $line" >&2; status=1 ;;
      esac
    done <<<"$report"
  done
  local tags
  tags=$(lintian --allow-root --no-tag-display-limit "$wanlogd_deb" "$wanlog_deb" 2>&1 | grep -E 'hardening|relro|bindnow|stack-prot|fortify|pie' || true)
  if [[ -n $tags ]]; then
    echo "lintian: $tags" >&2
    status=1
  fi
  [[ $status -eq 0 ]] || fail "the programs are not hardened"
  echo "hardening: every check passed"
}

# ---------------------------------------------------------------------------------------------------------
needs_root_tools() {
  [[ $(id -u) -eq 0 ]] || skip "needs root (debootstrap, chroot, systemd-nspawn)"
  command -v debootstrap >/dev/null || skip "debootstrap is missing: run scripts/install-deps.sh --test"
}

# The cached Debian 12 root with systemd and the packages' dependencies, made once.
cached_root() {
  local root=$cache/bookworm
  if [[ ! -f $root/.wanlog-ready ]]; then
    echo "Building the Debian 12 root in $root (once; later runs reuse it)" >&2
    mkdir -p "$cache"
    # A root that debootstrap finished is kept when a later step failed (the download is the long part).
    if [[ ! -f $root.tmp/.debootstrap-done ]]; then
      rm -rf "$root.tmp"
      # The mirror that apt on this machine uses.
      local mirror
      mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
      [[ -n $mirror ]] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
      [[ -n $mirror ]] || mirror=http://deb.debian.org/debian
      debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,python3-minimal,ca-certificates \
        bookworm "$root.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 || fail "debootstrap failed: see $cache/debootstrap.log"
      touch "$root.tmp/.debootstrap-done"
    fi
    echo vm >"$root.tmp/etc/hostname"
    # The packages' dependencies, so a test installs the package alone; the package itself goes again.
    cp "$wanlogd_deb" "$wanlog_deb" "$root.tmp/tmp/"
    # sqlite3 and the SQLite driver (which wanlogd recommends): the manual's SQLite recipe is run as printed.
    in_root "$root.tmp" apt-get install -y -q --no-install-recommends "/tmp/$(basename "$wanlogd_deb")" \
      "/tmp/$(basename "$wanlog_deb")" sqlite3 libqt6sql6-sqlite >"$cache/dependencies.log" 2>&1 || fail "dependencies: see $cache/dependencies.log"
    local automatic
    automatic=$(in_root "$root.tmp" apt-mark showauto)
    [[ -z $automatic ]] || in_root "$root.tmp" apt-mark manual $automatic >/dev/null
    in_root "$root.tmp" dpkg --purge wanlog wanlogd >/dev/null
    # What the packages' installation made and a purge keeps (the user's data), so a test sees what a
    # fresh installation makes.
    rm -rf "$root.tmp"/var/log/wanlog "$root.tmp"/var/log/private "$root.tmp"/var/lib/wanlog \
      "$root.tmp"/var/lib/private "$root.tmp"/etc/wanlog
    in_root "$root.tmp" apt-get clean
    rm -f "$root.tmp"/tmp/*.deb
    rm -f "$root.tmp/.debootstrap-done"
    touch "$root.tmp/.wanlog-ready"
    rm -rf "$root"
    mv "$root.tmp" "$root"
  fi
  # A root made before the SQLite recipe was tested gets sqlite3 and the driver once.
  if [[ ! -x $root/usr/bin/sqlite3 ||
        $(in_root "$root" dpkg-query -W -f='${Status}' libqt6sql6-sqlite 2>/dev/null) != "install ok installed" ]]; then
    { in_root "$root" apt-get update -q &&
      in_root "$root" apt-get install -y -q --no-install-recommends sqlite3 libqt6sql6-sqlite &&
      in_root "$root" apt-get clean; } >"$cache/sqlite3.log" 2>&1 || fail "sqlite3: see $cache/sqlite3.log"
  fi
  echo "$root"
}

in_root() {
  local root=$1
  shift
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"
}

# A fresh copy of the cached root for one run, removed at the end.
work_root() {
  local root
  root=$(cached_root)
  work=$(mktemp -d "$cache/run.XXXXXX")
  cp -a "$root/." "$work/"
  mount -t proc proc "$work/proc"
}
cleanup_work() {
  if [[ -n ${work:-} && -d $work ]]; then
    umount "$work/proc" 2>/dev/null || true
    rm -rf "$work"
  fi
}

# ---------------------------------------------------------------------------------------------------------
# The single package of 1.26125 held what both packages hold now, the configuration as its conffile, and
# the same maintainer scripts. Its stand-in is made from the new packages' files.
upgrade() {
  needs_root_tools
  work=
  trap cleanup_work EXIT
  work_root
  local old=$work/tmp/old
  mkdir -p "$old/DEBIAN"
  dpkg-deb -x "$wanlogd_deb" "$old"
  dpkg-deb -x "$wanlog_deb" "$old"
  rm -f "$old/lib/systemd/system/wanlog@.service"
  dpkg-deb -e "$wanlogd_deb" "$old/DEBIAN.new"
  cp "$old/DEBIAN.new/conffiles" "$old/DEBIAN.new/prerm" "$old/DEBIAN.new/postrm" "$old/DEBIAN/"
  printf '#!/bin/sh\nexit 0\n' >"$old/DEBIAN/postinst"
  chmod 0755 "$old/DEBIAN/postinst" "$old/DEBIAN/prerm" "$old/DEBIAN/postrm"
  rm -rf "$old/DEBIAN.new"
  local depends
  depends=$(dpkg-deb -f "$wanlog_deb" Depends | sed 's/, /\n/g' | grep -v '^wanlogd ' | paste -sd, | sed 's/,/, /g')
  cat >"$old/DEBIAN/control" <<EOF
Package: wanlog
Version: 1.26125
Architecture: $(dpkg-deb -f "$wanlog_deb" Architecture)
Maintainer: $(dpkg-deb -f "$wanlog_deb" Maintainer)
Depends: $depends
Section: net
Priority: optional
Description: public (WAN) address monitor (the single package of 1.26125)
EOF
  dpkg-deb --root-owner-group -b "$old" "$work/tmp/wanlog_1.26125.deb" >/dev/null
  in_root "$work" dpkg -i /tmp/wanlog_1.26125.deb >/dev/null || fail "the old package does not install"
  # The user's changes to the configuration must survive the move between packages.
  echo "; changed by the administrator" >>"$work/etc/wanlog.ini"

  cp "$wanlogd_deb" "$wanlog_deb" "$work/tmp/"
  local log
  # As an administrator upgrades: apt orders the unpacking (wanlogd, which breaks the old wanlog, with it) and
  # hands the work to dpkg. Every dependency is in the root already, so nothing is downloaded.
  log=$(in_root "$work" apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 \
    "/tmp/$(basename "$wanlogd_deb")" "/tmp/$(basename "$wanlog_deb")" 2>&1) ||
    fail "apt could not upgrade over the single package:
$log"
  echo "$log"
  local new_version
  new_version=$(dpkg-deb -f "$wanlog_deb" Version)
  dpkg --compare-versions "$new_version" gt 1.26125 || fail "$new_version is not newer than 1.26125"
  for package in wanlog wanlogd; do
    [[ $(in_root "$work" dpkg-query -W -f='${Status} ${Version}' $package) == "install ok installed $new_version" ]] ||
      fail "$package is not installed at $new_version"
  done
  [[ $(in_root "$work" dpkg -S /etc/wanlog.ini) == "wanlogd: /etc/wanlog.ini" ]] || fail "/etc/wanlog.ini is not wanlogd's"
  [[ $(in_root "$work" dpkg -S /usr/bin/wanlogd) == "wanlogd: /usr/bin/wanlogd" ]] || fail "/usr/bin/wanlogd is not wanlogd's"
  grep -q "^; changed by the administrator" "$work/etc/wanlog.ini" || fail "the administrator's change was lost"
  [[ $(in_root "$work" dpkg-query -W -f='${Conffiles}' wanlogd) == *"/etc/wanlog.ini"* ]] || fail "/etc/wanlog.ini is no conffile of wanlogd"
  echo "$log" | grep -q "trying to overwrite" && fail "dpkg had to overwrite another package's file"
  # Folders that recipes use from the installation on.
  # the service's own as systemd makes them for a dynamic user: a link into a folder only root can pass.
  for folder in /var/log/wanlog /var/lib/wanlog /etc/wanlog; do
    [[ -d $work$folder ]] || fail "$folder is missing after the installation"
  done
  for base in /var/log /var/lib; do
    [[ $(readlink "$work$base/wanlog") == private/wanlog ]] || fail "$base/wanlog is no link to private/wanlog"
    [[ $(stat -c %a "$work$base/private") == 700 ]] || fail "$base/private is not root's alone"
  done
  echo "upgrade: apt upgraded the single package 1.26125 to $new_version cleanly"
}

# ---------------------------------------------------------------------------------------------------------
boot() {
  needs_root_tools
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (systemd-container): run scripts/install-deps.sh --test"
  command -v python3 >/dev/null || skip "python3 is missing: it serves the test's endpoint"
  # systemd-nspawn boots a container only from a real system: in a chroot "/" is no mount point, and
  # without a cgroup file system it has nowhere to put the container's processes.
  mountpoint -q / || skip "the container cannot boot here: / is no mount point (a chroot?), which systemd-nspawn needs"
  [[ -f /sys/fs/cgroup/cgroup.controllers || -d /sys/fs/cgroup/systemd ]] ||
    skip "the container cannot boot here: no cgroup file system at /sys/fs/cgroup, which systemd-nspawn needs"
  work=
  local server= named_pid=
  trap 'cleanup_work; [[ -n ${server:-} ]] && kill "$server" 2>/dev/null; [[ -n ${named_pid:-} ]] && kill "$named_pid" 2>/dev/null; true' EXIT
  work_root
  umount "$work/proc"
  cp "$wanlogd_deb" "$work/tmp/"
  in_root "$work" dpkg -i "/tmp/$(basename "$wanlogd_deb")" >/dev/null || fail "wanlogd does not install"

  # The endpoint on the host's loopback, which the container shares.
  local site
  site=$(mktemp -d "$cache/site.XXXXXX")
  echo 192.0.2.60 >"$site/ip"
  # An answer that tries to make journal entries of its own priorities, served to wanlog@forged.
  printf '192.0.2.61\r\n<0>EMERG forged\r\n<3>ERR forged\n' >"$site/forged"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port" >/dev/null 2>&1 &
  server=$!
  # The cached container boots in about a second, faster than a loaded machine starts python: the first
  # poll would find nothing listening and log an error the journal check counts.
  local tries
  for tries in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done

  # The name server that the DNS channel keeps a name on, also on the host's loopback: BIND 9 with a zone
  # that takes updates signed with the key, set up as the README's recipe does it.
  local dns
  dns=$(mktemp -d "$cache/dns.XXXXXX")
  local dns_port
  dns_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  tsig-keygen -a hmac-sha256 wanlog-home >"$dns/wanlog-home.key"
  printf '$TTL 300\n@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 60\n@ IN NS ns.example.test.\nns IN A 127.0.0.1\n' \
    >"$dns/example.test.zone"
  cat >"$dns/named.conf" <<EOF
include "$dns/wanlog-home.key";
options { directory "$dns"; pid-file "$dns/named.pid"; session-keyfile "$dns/session.key";
  managed-keys-directory "$dns"; listen-on port $dns_port { 127.0.0.1; }; listen-on-v6 { none; };
  recursion no; dnssec-validation no; };
controls { };
zone "example.test" { type primary; file "$dns/example.test.zone";
  update-policy { grant wanlog-home name home.example.test A AAAA; }; };
EOF
  named -g -4 -n 1 -u root -c "$dns/named.conf" >"$dns/named.log" 2>&1 &
  named_pid=$!
  for tries in $(seq 1 100); do
    dig @127.0.0.1 -p "$dns_port" +short +time=1 +tries=1 ns.example.test A 2>/dev/null | grep -q 127.0.0.1 && break
    sleep 0.1
  done
  # The key goes into the instance's state folder once its first start made it, as the README says; until
  # then the channel is off.
  install -m 0600 "$dns/wanlog-home.key" "$work/root/wanlog-home.key"

  # The [Run] program: a shell script that calls curl and python3 and writes to the state folder that the
  # unit gives it in $STATE_DIRECTORY (the manual's form, for the plain unit and the instances alike).
  cat >"$work/usr/local/bin/wanlog-run" <<'EOF'
#!/bin/sh
{
  echo "address $1"
  curl -s --max-time 10 "$2" || echo "curl failed"
  python3 -c 'print("python3 ran")'
  echo "user $(id -u)"
} > "$STATE_DIRECTORY/run.txt" 2>&1
EOF
  chmod 0755 "$work/usr/local/bin/wanlog-run"
  ini() {
    printf '[Prog]\nIntervall=10\n[Link]\nA=http://127.0.0.1:%s/ip\n[Run]\nCmd=/usr/local/bin/wanlog-run\nParam=$IP$ http://127.0.0.1:%s/ip\n' "$port" "$port"
  }
  ini >"$work/etc/wanlog.ini"
  for instance in v4 v6 hang; do
    ini >"$work/etc/wanlog/$instance.ini"
  done
  # The zone is known to no resolver: the read-back asks the server itself.
  printf '[Prog]\nIntervall=10\n[Link]\nA=http://127.0.0.1:%s/ip\n[DNS]\nProtocol=rfc2136\nServer=127.0.0.1:%s\nNames=home.example.test\nKeyFile=/var/lib/wanlog-dns/wanlog-home.key\nCheckServers=127.0.0.1:%s\n' \
    "$port" "$dns_port" "$dns_port" >"$work/etc/wanlog/dns.ini"
  ini | sed 's|/ip$|/forged|' >"$work/etc/wanlog/forged.ini"

  chmod 0600 "$work/etc/wanlog.ini" "$work"/etc/wanlog/*.ini
  # The same package once more, installed over itself inside: an upgrade to a rebuilt binary.
  cp "$wanlogd_deb" "$work/root/wanlogd.deb"
  # The instance that is stopped from outside after its first poll (SIGSTOP: every thread, the watchdog's
  # feeder too, as a process that hangs for good), with a short watchdog.
  mkdir -p "$work/etc/systemd/system/wanlog@hang.service.d"
  printf '[Service]\nWatchdogSec=3\nRestartSec=1\n' \
    >"$work/etc/systemd/system/wanlog@hang.service.d/hang.conf"
  systemctl --root="$work" enable wanlog.service wanlog@v4.service wanlog@v6.service wanlog@hang.service \
    wanlog@dns.service wanlog@forged.service >/dev/null 2>&1

  # The checks run inside, after the boot, write their result and power the container off.
  cat >"$work/usr/local/sbin/wanlog-check" <<'EOF'
#!/bin/bash
exec >/wanlog-check.result 2>&1
failed=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; failed=1; fi; }
wait_for() { for _ in $(seq 1 "$2"); do eval "$1" && return 0; sleep 1; done; return 1; }
show() { systemctl show -P "$2" "$1"; }
wait_for '[ "$(show wanlog ActiveState)" = active ] && [ "$(show wanlog@v4 ActiveState)" = active ] && [ "$(show wanlog@v6 ActiveState)" = active ]' 60
check "wanlog.service active" '[ "$(show wanlog ActiveState)" = active ]'
check "wanlog@v4 and wanlog@v6 active" '[ "$(show wanlog@v4 ActiveState)" = active ] && [ "$(show wanlog@v6 ActiveState)" = active ]'
check "Type=notify" '[ "$(show wanlog Type)" = notify ] && [ "$(show wanlog@v4 Type)" = notify ]'
wait_for 'show wanlog StatusText | grep -q "^192.0.2.60 at "' 30
check "status line with the address: $(show wanlog StatusText)" 'show wanlog StatusText | grep -q "^192.0.2.60 at .*, next poll at "'
wait_for 'cat /var/log/wanlog-v6/*_Log.txt 2>/dev/null | grep -q 192.0.2.60' 30
check "daily line of wanlog" 'cat /var/log/wanlog/*_Log.txt | grep -q ": 192.0.2.60"'
check "daily lines of wanlog@v4 and wanlog@v6" 'cat /var/log/wanlog-v4/*_Log.txt | grep -q ": 192.0.2.60" && cat /var/log/wanlog-v6/*_Log.txt | grep -q ": 192.0.2.60"'
wait_for '[ -s /var/lib/wanlog/run.txt ] && [ -s /var/lib/wanlog-v4/run.txt ]' 20
wait_for '[ -d /var/lib/wanlog-dns ] && [ "$(show wanlog@dns ActiveState)" = active ]' 60
install -m 600 /root/wanlog-home.key /var/lib/wanlog-dns/wanlog-home.key
chown --reference=/var/lib/wanlog-dns /var/lib/wanlog-dns/wanlog-home.key
systemctl reload wanlog@dns
wait_for 'show wanlog@dns StatusText | grep -q "; DNS: confirmed by 1 name server [0-9]* s after the update$"' 60
check "DNS: status line $(show wanlog@dns StatusText)" 'show wanlog@dns StatusText | grep -q "^192.0.2.60 at .*; DNS: confirmed by 1 name server [0-9]* s after the update$"'
check "DNS: the name confirmed in the journal" 'journalctl -u wanlog@dns -o cat | grep -qx "DNS: home.example.test zeigt auf 192.0.2.60."'
check "DNS: the name read back from its name server in the journal" 'journalctl -u wanlog@dns -o cat | grep -q "^DNS: home.example.test vom Nameserver bestätigt, [0-9]* s nach der Änderung.$"'
check "DNS: the state file in the instance's state folder, for the service alone" '[ "$(stat -c %a /var/lib/wanlog-dns/wanlog-dns.state)" = 600 ]'
check "DNS: no secret in the journal" '! journalctl -u wanlog@dns -o cat | grep -qF "$(sed -n "s/.*secret \"\(.*\)\";/\1/p" /root/wanlog-home.key)"'
check "[Run] program: address, curl and python3 ($(tr '\n' ' ' </var/lib/wanlog/run.txt))" \
  'grep -qx "address 192.0.2.60" /var/lib/wanlog/run.txt && grep -qx 192.0.2.60 /var/lib/wanlog/run.txt && grep -qx "python3 ran" /var/lib/wanlog/run.txt'
check "[Run] program of wanlog@v4 wrote to its \$STATE_DIRECTORY ($(tr '\n' ' ' </var/lib/wanlog-v4/run.txt))" \
  'grep -qx "address 192.0.2.60" /var/lib/wanlog-v4/run.txt && ! grep -qx "user 0" /var/lib/wanlog-v4/run.txt'

pid=$(show wanlog MainPID)
sed -i 's/^Intervall=10$/Intervall=20/' /etc/wanlog.ini
systemctl reload wanlog
sleep 3
check "reload kept the process" '[ "$(show wanlog MainPID)" = "$pid" ] && [ "$(show wanlog ActiveState)" = active ]'
check "reload read the file again" 'journalctl -u wanlog -o cat | grep -c "^SSL: " | grep -qx 2'
check "reload kept the last answer" 'journalctl -u wanlog -o cat | grep -c ": 192.0.2.60$" | grep -qx 1'
check "journal priorities: none for information ($(journalctl -u wanlog -p warning -o short-monotonic | head -5 | tr '\n' '|'))" \
  '! journalctl -u wanlog -p warning -o cat | grep -q .'
# A reload of a file that wanlogd would refuse fails where it is asked, and the journal names the
# administrator's file, not the service's copy; a file that only draws a warning is reloaded, the warning in
# the journal.
cp /etc/wanlog.ini /root/wanlog.ini.good
printf 'Intervall=30\n' >/etc/wanlog.ini
reload_status=0
systemctl reload wanlog 2>/root/reload.err || reload_status=$?
check "reload of a file without a section fails where it is asked (status $reload_status: $(tr '\n' ' ' </root/reload.err))" \
  '[ "$reload_status" -ne 0 ]'
wait_for 'journalctl -u wanlog -o cat | grep -q "holds no section"' 10
check "its reason in the journal names /etc/wanlog.ini ($(journalctl -u wanlog -o cat | grep "no section" | tr '\n' '|'))" \
  'journalctl -u wanlog -o cat | grep -qx "wanlog: /etc/wanlog.ini holds no section, so it is no configuration file" && ! journalctl -u wanlog -o cat | grep -q "/run/wanlog/wanlog.ini"'
check "the refused reload left the service and its settings as they were" \
  '[ "$(show wanlog MainPID)" = "$pid" ] && [ "$(show wanlog ActiveState)" = active ] && ! journalctl -u wanlog -o cat | grep -q "^E: " && ! show wanlog StatusText | grep -q "reload refused" && grep -q "^Intervall=20$" /run/wanlog/wanlog.ini'
sed 's/^Intervall=20$/Intervall=20\nInterval=20/' /root/wanlog.ini.good >/etc/wanlog.ini
reload_status=0
systemctl reload wanlog 2>/root/reload.err || reload_status=$?
check "reload of a file with a warning goes on (status $reload_status: $(tr '\n' ' ' </root/reload.err))" \
  '[ "$reload_status" -eq 0 ] && [ "$(show wanlog MainPID)" = "$pid" ] && grep -q "^Interval=20$" /run/wanlog/wanlog.ini'
wait_for 'journalctl -u wanlog -o cat | grep -q "unknown key \[Prog\] Interval"' 10
check "its warning in the journal" \
  'journalctl -u wanlog -o cat | grep -qx "wanlog: warning: unknown key \[Prog\] Interval; did you mean Intervall?"'
cp /root/wanlog.ini.good /etc/wanlog.ini
systemctl reload wanlog
# Every line of the forged answer is a journal entry of information, its "<N>" part of the text.
wait_for 'journalctl -u wanlog@forged -o cat | grep -q "ERR forged"' 30
check "journal priorities: an answer forges none ($(journalctl -u wanlog@forged -p warning -o cat | head -3 | tr '\n' '|'))" \
  'journalctl -u wanlog@forged -o cat | grep -qx "<0>EMERG forged" && journalctl -u wanlog@forged -o cat | grep -qx "<3>ERR forged" && ! journalctl -u wanlog@forged -p warning -o cat | grep -q .'
wait_for 'show wanlog@hang StatusText | grep -q "^192.0.2.60 at "' 30
kill -STOP "$(show wanlog@hang MainPID)"
wait_for '[ "$(show wanlog@hang NRestarts)" -ge 1 ]' 40
check "watchdog restarted the hung run ($(show wanlog@hang NRestarts) restarts)" '[ "$(show wanlog@hang NRestarts)" -ge 1 ] && journalctl -u wanlog@hang | grep -q "Watchdog timeout"'
# The manual's SQLite recipe, as printed, once the service has run: the file is made by root.
printf '[DB]\nProtocol=sqlite-3\nDatabase=/var/lib/wanlog/wan.db\nExecSQL=INSERT INTO wanip (address) VALUES (CAST($IP$ AS TEXT))\n' >>/etc/wanlog.ini
sqlite3 /var/lib/wanlog/wan.db "CREATE TABLE wanip (id INTEGER PRIMARY KEY, address TEXT);"
chown --reference=/var/lib/wanlog /var/lib/wanlog/wan.db
systemctl restart wanlog
wait_for '[ "$(sqlite3 /var/lib/wanlog/wan.db "SELECT count(*) FROM wanip" 2>/dev/null)" -ge 1 ] 2>/dev/null' 30
check "SQLite recipe after the first start: the row is written ($(sqlite3 /var/lib/wanlog/wan.db 'SELECT address FROM wanip' | tr '\n' ' '); $(journalctl -u wanlog -o cat | grep '^DB: ' | tail -2 | tr '\n' '|'))" \
  '[ "$(sqlite3 /var/lib/wanlog/wan.db "SELECT address FROM wanip LIMIT 1")" = 192.0.2.60 ] && ! journalctl -u wanlog -o cat | grep -q "readonly database"'

# One poll in the service's sandbox, as its user, beside the running service.
rm -f /var/lib/wanlog/run.txt
check "one-shot run: systemctl start wanlog-once" 'systemctl start wanlog-once'
# The run does not wait for its [Run] program.
wait_for 'grep -q "^user " /var/lib/wanlog/run.txt' 20
check "one-shot run: its poll in the journal" 'journalctl -u wanlog-once -o cat | grep -q ": 192.0.2.60$"'
check "one-shot run: its [Run] program as the service's user ($(tr '\n' ' ' </var/lib/wanlog/run.txt 2>/dev/null))" \
  'grep -qx "address 192.0.2.60" /var/lib/wanlog/run.txt && grep -qx "user $(stat -L -c %u /var/lib/wanlog)" /var/lib/wanlog/run.txt && ! grep -qx "user 0" /var/lib/wanlog/run.txt'
check "one-shot run: its row in the table; the service still active with its configuration" \
  '[ "$(sqlite3 /var/lib/wanlog/wan.db "SELECT count(*) FROM wanip")" -ge 2 ] && [ "$(show wanlog ActiveState)" = active ] && [ -f /run/wanlog/wanlog.ini ]'
check "wanlog-once.timer not enabled" '! systemctl is-enabled -q wanlog-once.timer'

# An upgrade (the package over itself) restarts every running instance on the new binary.
before=" $(show wanlog MainPID) $(show wanlog@v4 MainPID) $(show wanlog@v6 MainPID) "
dpkg -i /root/wanlogd.deb >/dev/null 2>&1
wait_for '[ "$(show wanlog ActiveState)" = active ] && [ "$(show wanlog@v4 ActiveState)" = active ] && [ "$(show wanlog@v6 ActiveState)" = active ]' 30
for unit in wanlog wanlog@v4 wanlog@v6; do
  pid=$(show $unit MainPID)
  check "upgrade restarted $unit (now $pid, before:$before) on the new binary ($(readlink /proc/$pid/exe))" \
    'case "$before" in *" $pid "*) false ;; esac && [ "$(readlink /proc/$pid/exe)" = /usr/bin/wanlogd ]'
done

exposure=$(systemd-analyze security wanlog.service 2>/dev/null | sed -n 's/.*Overall exposure level for wanlog.service: \([0-9.]*\).*/\1/p')
check "exposure $exposure <= 1.5" 'awk -v e="$exposure" "BEGIN { exit !(e != \"\" && e <= 1.5) }"'

# A purge stops every instance and removes the enable links; the daily files and the state stay.
systemctl enable -q wanlog-once.timer
dpkg --purge wanlogd >/dev/null 2>&1
check "purge: no instance left running ($(systemctl list-units --no-legend --plain 'wanlog*' | tr '\n' '|'))" \
  '! pidof wanlogd >/dev/null && [ -z "$(systemctl list-units --no-legend --plain --state=active "wanlog*")" ]'
links() { ls /etc/systemd/system/*.wants/ | grep -E '^wanlog(@.*)?\.service$|^wanlog-once\.timer$'; }
check "purge: no enable link left ($(links | tr '\n' ' '))" '! links'
check "purge: the daily files and the state folder stay, the configuration goes" \
  'ls /var/log/wanlog-v4/*_Log.txt >/dev/null && [ -f /var/lib/wanlog/wan.db ] && [ ! -e /etc/wanlog.ini ]'
echo "result: $failed"
systemctl poweroff
EOF
  chmod 0755 "$work/usr/local/sbin/wanlog-check"
  cat >"$work/etc/systemd/system/wanlog-check.service" <<'EOF'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/wanlog-check
[Install]
WantedBy=multi-user.target
EOF
  systemctl --root="$work" enable wanlog-check.service >/dev/null 2>&1

  local status=0
  timeout -s TERM 600 systemd-nspawn -b -D "$work" --register=no --keep-unit --console=read-only \
    >"$cache/boot.log" 2>&1 || status=$?
  kill "$server" 2>/dev/null || true
  rm -rf "$site"
  # Read from the host: the record the service set on the name server.
  local record
  record=$(dig @127.0.0.1 -p "$dns_port" +short +norecurse +time=2 +tries=2 home.example.test A 2>/dev/null || true)
  kill "$named_pid" 2>/dev/null || true
  wait "$named_pid" 2>/dev/null || true
  rm -rf "$dns"

  [[ -f $work/wanlog-check.result ]] || fail "the container wrote no result (nspawn status $status): see $cache/boot.log"
  cat "$work/wanlog-check.result"
  grep -qx "result: 0" "$work/wanlog-check.result" || fail "a check inside the container failed"
  [[ $record == 192.0.2.60 ]] || fail "DNS: the name server holds '$record' for home.example.test, not 192.0.2.60"
  echo "ok: DNS: the name server holds 192.0.2.60 for home.example.test"

  echo "boot: every check inside the container passed"
}

case "$mode" in
  hardening) hardening ;;
  upgrade) upgrade ;;
  boot) boot ;;
  *) echo "usage: $0 hardening|upgrade|boot DIR" >&2; exit 2 ;;
esac
