# The Debian package: cmake --build <dir> --target package gives wanlog_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wanlog)
set(CPACK_PACKAGE_VENDOR "Wanlog developers")
set(CPACK_PACKAGE_CONTACT "${WANLOG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "public (WAN) address monitor")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Wanlog asks a list of web endpoints on a timer for the public (WAN) address"
    "of the network it runs in. It shows the address in a small window, or runs"
    "headless as a system service, and writes every change to a daily log file."
    "."
    "A change is passed on to a program of your choice, which gets the new"
    "address in its arguments (for example to update a DNS zone), to an MQTT"
    "broker, to a Telegram chat and to a database by one SQL statement."
    "."
    "The package holds the desktop entry, a man page, an example configuration"
    "in /etc/wanlog.ini and a sandboxed systemd service, which is not enabled on"
    "installation.")

# cpack installs into its staging folder through DESTDIR, so the install script sees this prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WANLOG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no linker reference shows them: the window's platform plugins, Qt's German texts for
# its own dialogs and the SQL drivers. Recommended rather than required: the headless service needs none.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-qpa-plugins, qt6-translations-l10n, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libqt6sql6-mysql, libqt6sql6-psql, libqt6sql6-odbc, libqt6sql6-ibase")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
