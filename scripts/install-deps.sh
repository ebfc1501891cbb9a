#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running Wanlog need, and with --test those its tests
# need too. Quick when all are there.
set -euo pipefail

# Build and run: what the README's first command needs. With --test also what the test suite needs (the
# README's second command, and CI): servers among them (nginx, MariaDB, PostgreSQL, mosquitto, BIND), which a
# systemd host would start at boot, so a machine that only builds and runs Wanlog is spared them.
test=no
for argument in "$@"; do
  case "$argument" in
    --test) test=yes ;;
    *) echo "usage: $0 [--test]" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev libcurl4-openssl-dev libzip-dev libxml2-dev
  # Qt Linguist's tools: lupdate and lrelease, which compile the English translation into the programs
  qt6-l10n-tools qt6-tools-dev
  # the DNS library for RFC 2136 updates signed with TSIG
  libldns-dev
  # the FreeTDS ODBC driver that the manual carries as sybdb.zip (the database channel's driver as well)
  tdsodbc
  # run: the window's platform plugins and Qt's German texts for its own dialogs, OpenSSL 3 for HTTPS, the
  # database drivers (SQLite, MariaDB/MySQL, PostgreSQL, ODBC with FreeTDS for SQL Server and Sybase,
  # Firebird/InterBase)
  qt6-qpa-plugins qt6-translations-l10n libssl3 libqt6sql6-sqlite libqt6sql6-mysql libqt6sql6-psql
  libqt6sql6-odbc unixodbc libqt6sql6-ibase
  # the Debian package: dpkg-shlibdeps finds its dependencies, file tells it the binaries
  dpkg-dev file
)
if [[ $test == yes ]]; then
  packages+=(
    # GoogleTest, Google Benchmark, the TLS peers (nginx, and OpenSSL for the recording one), the
    # certificate tool and throwaway database servers
    libgtest-dev libgmock-dev libbenchmark-dev nginx-light libssl-dev openssl mariadb-server postgresql
    # the Debian package: Debian's checks of its desktop entry, man page, unit, hardening and the whole
    # package
    desktop-file-utils man-db lintian systemd devscripts
    # the MQTT broker and its command-line clients
    mosquitto mosquitto-clients
    # the authoritative DNS server that takes the updates, dig to read the records back, tsig-keygen,
    # nsupdate; and Knot DNS, the second server (a primary that takes updates, or BIND's secondary)
    bind9 bind9-dnsutils knot
    # the service in a booted Debian 12 container (scripts/test-service.sh)
    debootstrap systemd-container
    # the windows on a real screen: an X server of the tests' own and a window manager on it
    xvfb openbox
    # the locale sources, so the locale-sensitive tests can also run with German and English generated
    # (scripts/locale-data.sh)
    locales
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  # A Debian installed with a root password has no sudo: say what to do rather than "command not found".
  if ! command -v sudo >/dev/null; then
    echo "$0: these packages are missing: ${missing[*]}" >&2
    echo "$0: installing them needs root, and sudo is not installed: run this script as root (su -), or install sudo and add yourself to the group sudo" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
