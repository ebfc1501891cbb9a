# The Debian packages, one per install component: cmake --build <dir> --target package gives
# wanlogd_<version>_<arch>.deb, the service that pulls in no graphics library, and
# wanlog_<version>_<arch>.deb, the window program, which depends on it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wanlog)
set(CPACK_PACKAGE_VENDOR "Wanlog developers")
set(CPACK_PACKAGE_CONTACT "${WANLOG_PACKAGE_MAINTAINER}")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL wanlogd wanlog)
set(CPACK_DEBIAN_WANLOGD_PACKAGE_NAME wanlogd)
set(CPACK_DEBIAN_WANLOG_PACKAGE_NAME wanlog)
# "wanlogd (= <version>)": the window program uses the service's configuration, man page and unit.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_WANLOG_DEPENDS wanlogd)

set(wanlog_about
    "Wanlog asks a list of web endpoints on a timer for the public (WAN) address"
    "of the network it runs in, and writes every change to a daily log file."
    "A change is passed on to a program of your choice, which gets the new"
    "address in its arguments (for example to update a DNS zone), to an MQTT"
    "broker, to a Telegram chat and to a database by one SQL statement."
    ".")
# The first line of each is the package's summary.
string(JOIN "\n" CPACK_DEBIAN_WANLOGD_DESCRIPTION
    "public (WAN) address monitor, service without a window"
    ${wanlog_about}
    "This package holds wanlogd, the monitor without a window for a server"
    "without a screen; it needs no graphics library. With it come its man page,"
    "an example configuration in /etc/wanlog.ini and a sandboxed systemd"
    "service, which is not enabled on installation.")
string(JOIN "\n" CPACK_DEBIAN_WANLOG_DESCRIPTION
    "public (WAN) address monitor with a window"
    ${wanlog_about}
    "This package holds wanlog, which shows the address in a small window and"
    "carries the German manual, with its desktop entry, icon and man page. The"
    "service and the example configuration come with wanlogd.")

# cpack installs into its staging folder through DESTDIR, so the install script sees this prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The Debian revision: the first packages of this version came as one package "wanlog" with the upstream
# version alone (1.26125), which apt must see as older. Its service, configuration and man page now belong
# to wanlogd, which therefore replaces and breaks that older wanlog.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WANLOG_DEBIAN_REVISION})
set(wanlog_debian_version "${PROJECT_VERSION}-${WANLOG_DEBIAN_REVISION}")
set(CPACK_DEBIAN_WANLOGD_PACKAGE_REPLACES "wanlog (<< ${wanlog_debian_version})")
set(CPACK_DEBIAN_WANLOGD_PACKAGE_BREAKS "wanlog (<< ${wanlog_debian_version})")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WANLOG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no linker reference shows them. The service's SQL drivers: SQLite recommended, the
# client libraries of the database servers suggested.
set(CPACK_DEBIAN_WANLOGD_PACKAGE_RECOMMENDS "libqt6sql6-sqlite")
set(CPACK_DEBIAN_WANLOGD_PACKAGE_SUGGESTS
    "libqt6sql6-mysql, libqt6sql6-psql, libqt6sql6-odbc, libqt6sql6-ibase")
# The window's platform plugins and Qt's German texts for its own dialogs.
set(CPACK_DEBIAN_WANLOG_PACKAGE_RECOMMENDS "qt6-qpa-plugins, qt6-translations-l10n")
# The service user, the unit and the configuration are the service's.
set(CPACK_DEBIAN_WANLOGD_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
