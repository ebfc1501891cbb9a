#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Wanlog need. Quick when all are there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev libcurl4-openssl-dev libzip-dev libxml2-dev
  # the FreeTDS ODBC driver that the manual carries as sybdb.zip (the database channel's driver as well)
  tdsodbc
  # run: the window's platform plugins and Qt's German texts for its own dialogs, OpenSSL 3 for HTTPS, the
  # database drivers (SQLite, MariaDB/MySQL, PostgreSQL, ODBC with FreeTDS for SQL Server and Sybase,
  # Firebird/InterBase)
  qt6-qpa-plugins qt6-translations-l10n libssl3 libqt6sql6-sqlite libqt6sql6-mysql libqt6sql6-psql
  libqt6sql6-odbc unixodbc libqt6sql6-ibase
  # the Debian package: dpkg-shlibdeps finds its dependencies, file tells it the binaries
  dpkg-dev file
  # test: GoogleTest, Google Benchmark, the TLS peers (nginx, and OpenSSL for the recording one), the
  # certificate tool and throwaway database servers
  libgtest-dev libgmock-dev libbenchmark-dev nginx-light libssl-dev openssl mariadb-server postgresql
  # test of the package: Debian's checks of its desktop entry, man page, unit and the whole package
  desktop-file-utils man-db lintian systemd
  # test: the MQTT broker and its command-line clients
  mosquitto mosquitto-clients
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
