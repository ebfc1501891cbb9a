// The Debian packages as a user gets them: wanlogd, the service, and wanlog, the window program. Their
// control data, their files, the checks Debian's own tools make, and the programs unpacked from them, run
// without a window against a loopback endpoint; the daemon from a root that holds its own package alone.
#include "tests/support/http_server.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

using wanlog::test::ScriptedHttpServer;

namespace {

const QList<int> iconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

struct Result {
    bool started = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end; the environment is the test's own with `changes` applied.
Result run(const QString &program, const QStringList &arguments, const QMap<QString, QString> &changes = {},
           const QString &workingDirectory = {}) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        it.value().isNull() ? env.remove(it.key()) : env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    Result result;
    result.started = process.waitForStarted(10000);
    if (!result.started)
        return result;
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QString packageDir() {
    return QStringLiteral(WANLOG_PACKAGE_DIR);
}

const QStringList packages = {QStringLiteral("wanlogd"), QStringLiteral("wanlog")};

// Both packages unpacked together.
QString root() {
    return packageDir() + QStringLiteral("/root");
}

// One package unpacked alone.
QString rootOf(const QString &package) {
    return packageDir() + u'/' + package;
}

QString architecture() {
    return QString::fromUtf8(
        run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out.trimmed());
}

QString packageFile(const QString &package) {
    const QString path =
        packageDir() +
        QStringLiteral("/%1_%2_%3.deb").arg(package, QStringLiteral(WANLOG_DEBIAN_VERSION), architecture());
    return QFileInfo::exists(path) ? path : QString();
}

QString controlField(const QString &package, const char *field) {
    return QString::fromUtf8(
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), packageFile(package), QLatin1String(field)})
            .out.trimmed());
}

// The names in a Depends-like field, without versions.
QStringList packageNames(const QString &field) {
    QStringList names;
    for (const QString &item : field.split(u',', Qt::SkipEmptyParts))
        names.append(item.trimmed().section(u' ', 0, 0));
    return names;
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Every file (not folder) below `top`, as paths relative to it.
QSet<QString> filesBelow(const QString &top) {
    QSet<QString> files;
    QDirIterator it(top, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(top).relativeFilePath(it.next()));
    return files;
}

// The files of a system installed with the given prefix, with the mode each should have: those of one
// package, or of both when none is named.
QMap<QString, QString> expectedFiles(const QString &prefix, const QString &package = {}) {
    const QString etc =
        prefix == QLatin1String("usr") ? QStringLiteral("etc") : prefix + QStringLiteral("/etc");
    const QString units = prefix == QLatin1String("usr") ? QStringLiteral("lib/systemd/system")
                                                         : prefix + QStringLiteral("/lib/systemd/system");
    const QString readable = QStringLiteral("-rw-r--r--");
    QMap<QString, QString> files;
    if (package != QLatin1String("wanlog")) {
        files = {
            {prefix + QStringLiteral("/bin/wanlogd"), QStringLiteral("-rwxr-xr-x")},
            {etc + QStringLiteral("/wanlog.ini"), QStringLiteral("-rw-------")},
            {units + QStringLiteral("/wanlog.service"), readable},
            {units + QStringLiteral("/wanlog@.service"), readable},
            {units + QStringLiteral("/wanlog-once.service"), readable},
            {units + QStringLiteral("/wanlog-once.timer"), readable},
            {prefix + QStringLiteral("/share/man/man8/wanlogd.8.gz"), readable},
            {prefix + QStringLiteral("/share/doc/wanlogd/copyright"), readable},
            {prefix + QStringLiteral("/share/doc/wanlogd/changelog.Debian.gz"), readable},
        };
    }
    if (package != QLatin1String("wanlogd")) {
        files.insert({
            {prefix + QStringLiteral("/bin/wanlog"), QStringLiteral("-rwxr-xr-x")},
            {prefix + QStringLiteral("/share/applications/wanlog.desktop"), readable},
            {prefix + QStringLiteral("/share/man/man1/wanlog.1.gz"), readable},
            {prefix + QStringLiteral("/share/doc/wanlog/copyright"), readable},
            {prefix + QStringLiteral("/share/doc/wanlog/changelog.Debian.gz"), readable},
        });
        for (int size : iconSizes)
            files.insert(prefix + QStringLiteral("/share/icons/hicolor/%1x%1/apps/wanlog.png").arg(size),
                         readable);
    }
    return files;
}

// Keys of one section of a desktop entry or unit file; a key may stand more than once.
QMultiMap<QString, QString> section(const QByteArray &text, const QString &name) {
    QMultiMap<QString, QString> keys;
    bool inside = false;
    for (const QString &raw : QString::fromUtf8(text).split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'['))
            inside = line == u'[' + name + u']';
        else if (inside && !line.isEmpty() && !line.startsWith(u'#') && line.contains(u'='))
            keys.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
    }
    return keys;
}

class Package : public testing::Test {
protected:
    void SetUp() override {
        for (const QString &package : packages)
            ASSERT_FALSE(packageFile(package).isEmpty())
                << "no package " << package.toStdString() << " in " << packageDir().toStdString()
                << " (the package_build test makes it)";
    }
};

TEST_F(Package, ControlFields) {
    for (const QString &package : packages) {
        SCOPED_TRACE(package.toStdString());
        const struct {
            const char *field;
            QString expected;
        } fields[] = {
            {"Package", package},
            {"Version", QStringLiteral(WANLOG_DEBIAN_VERSION)},
            {"Architecture", architecture()},
            {"Section", QStringLiteral("net")},
            {"Priority", QStringLiteral("optional")},
        };
        for (const auto &row : fields)
            EXPECT_EQ(controlField(package, row.field), row.expected) << row.field;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\S.* <[^@ ]+@[^@ ]+>$"))
                        .match(controlField(package, "Maintainer"))
                        .hasMatch())
            << controlField(package, "Maintainer").toStdString();
        EXPECT_TRUE(controlField(package, "Description").contains(QStringLiteral("holds ") + package + u','))
            << "the long description names the program it holds";
    }

    // Found by dpkg-shlibdeps in the binaries, so they name the libraries each really links. A server gets
    // the daemon without anything of the graphics stack, the window or the manual.
    const struct {
        const char *package;
        QStringList required;
        QStringList forbidden;
    } depends[] = {
        {"wanlogd",
         {"libc6", "libqt6core6", "libqt6sql6", "libcurl4", "libldns3"},
         {"libqt6gui6", "libqt6widgets6", "libqt6opengl6", "libzip4", "libxml2", "libx11-6", "libxcb1",
          "libgl1", "libglx0", "libopengl0", "libegl1", "libfontconfig1", "libfreetype6", "wanlog"}},
        {"wanlog", {"wanlogd", "libc6", "libqt6core6", "libqt6widgets6", "libzip4", "libxml2", "libldns3"}, {}},
    };
    for (const auto &row : depends) {
        SCOPED_TRACE(row.package);
        const QString field = controlField(QLatin1String(row.package), "Depends");
        const QStringList names = packageNames(field);
        for (const QString &name : row.required)
            EXPECT_TRUE(names.contains(name)) << name.toStdString() << " missing in: " << field.toStdString();
        for (const QString &name : row.forbidden)
            EXPECT_FALSE(names.contains(name)) << name.toStdString() << " in: " << field.toStdString();
    }
    // Built from the same source, the window program works with its own version of the service only.
    EXPECT_TRUE(controlField(QStringLiteral("wanlog"), "Depends")
                    .split(QStringLiteral(", "))
                    .contains(QStringLiteral("wanlogd (= " WANLOG_DEBIAN_VERSION ")")));
    // The service, configuration and man page were the single wanlog package's up to 1.26125.
    for (const char *field : {"Replaces", "Breaks"}) {
        EXPECT_EQ(controlField(QStringLiteral("wanlogd"), field),
                  QStringLiteral("wanlog (<< " WANLOG_DEBIAN_VERSION ")"))
            << field;
        EXPECT_TRUE(controlField(QStringLiteral("wanlog"), field).isEmpty()) << field;
    }

    // Loaded at run time: the window's platform plugins and the German texts of Qt's own dialogs for the
    // window program, the SQLite driver for the service.
    const struct {
        const char *package;
        QStringList recommended;
    } recommends[] = {
        {"wanlog", {"qt6-qpa-plugins", "qt6-translations-l10n"}},
        {"wanlogd", {"libqt6sql6-sqlite"}},
    };
    for (const auto &row : recommends)
        EXPECT_EQ(packageNames(controlField(QLatin1String(row.package), "Recommends")), row.recommended)
            << row.package;
}

TEST_F(Package, EachHoldsExactlyItsFilesOwnedByRoot) {
    for (const QString &package : packages) {
        SCOPED_TRACE(package.toStdString());
        const Result r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), packageFile(package)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        QMap<QString, QString> files;
        for (const QString &line : QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList columns = line.split(u' ', Qt::SkipEmptyParts);
            ASSERT_EQ(columns.size(), 6) << line.toStdString();
            EXPECT_EQ(columns[1], QStringLiteral("root/root")) << line.toStdString();
            if (columns[0].startsWith(u'-'))
                files.insert(columns[5].mid(2), columns[0]);
            else
                EXPECT_TRUE(columns[0].startsWith(u'd')) << "neither file nor folder: " << line.toStdString();
        }
        EXPECT_EQ(files, expectedFiles(QStringLiteral("usr"), package));
    }
}

// The service's package holds the configuration and the maintainer scripts; the window program's has none.
TEST_F(Package, ConfigurationIsAConffileAndTheServiceIsNotEnabled) {
    QTemporaryDir control;
    ASSERT_TRUE(control.isValid());
    const Result window = run(QStringLiteral("dpkg-deb"),
                              {QStringLiteral("-e"), packageFile(QStringLiteral("wanlog")), control.path()});
    ASSERT_EQ(window.exitCode, 0) << window.err.toStdString();
    for (const char *file : {"conffiles", "postinst", "prerm", "postrm"})
        EXPECT_FALSE(QFile::exists(control.filePath(QLatin1String(file)))) << "wanlog has " << file;
    ASSERT_TRUE(QDir(control.path()).removeRecursively());

    const Result r = run(QStringLiteral("dpkg-deb"),
                         {QStringLiteral("-e"), packageFile(QStringLiteral("wanlogd")), control.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(readFile(control.filePath(QStringLiteral("conffiles"))), QByteArray("/etc/wanlog.ini\n"));

    // No link in /etc/systemd, and no maintainer script that would make one or start the service.
    EXPECT_FALSE(QDir(root() + QStringLiteral("/etc/systemd")).exists());
    for (const char *script : {"postinst", "prerm", "postrm"}) {
        const QString path = control.filePath(QLatin1String(script));
        const QByteArray text = readFile(path);
        ASSERT_TRUE(text.startsWith("#!/bin/sh\n")) << script;
        QByteArray commands;
        for (const QByteArray &line : text.split('\n'))
            if (!line.trimmed().startsWith('#'))
                commands += line + '\n';
        EXPECT_EQ(run(QStringLiteral("sh"), {QStringLiteral("-n"), path}).exitCode, 0) << script;
        for (const char *word : {"enable", "systemctl start", "invoke start", "invoke restart"})
            EXPECT_FALSE(commands.contains(word)) << script << " runs " << word;
    }
}

TEST_F(Package, DesktopEntryIsValidAndBilingual) {
    const QString path = root() + QStringLiteral("/usr/share/applications/wanlog.desktop");
    const Result r = run(QStringLiteral("desktop-file-validate"), {path});
    ASSERT_TRUE(r.started) << "desktop-file-validate is missing: run scripts/install-deps.sh";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, QByteArray());

    const auto entry = section(readFile(path), QStringLiteral("Desktop Entry"));
    EXPECT_EQ(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(entry.value(QStringLiteral("Exec")), QStringLiteral("wanlog"));
    EXPECT_EQ(entry.value(QStringLiteral("Icon")), QStringLiteral("wanlog"));
    EXPECT_TRUE(entry.value(QStringLiteral("Categories")).split(u';').contains(QStringLiteral("Network")));
    for (const char *key : {"Name", "Comment"}) {
        const QString english = entry.value(QLatin1String(key));
        const QString german = entry.value(QLatin1String(key) + QStringLiteral("[de]"));
        EXPECT_FALSE(english.isEmpty()) << key;
        EXPECT_FALSE(german.isEmpty()) << key << "[de]";
    }
    EXPECT_NE(entry.value(QStringLiteral("Comment")), entry.value(QStringLiteral("Comment[de]")));
    // Started from the menu, nothing lies beside /usr/bin/wanlog: the tooltip says where the settings go.
    for (const char *key : {"Comment", "Comment[de]"})
        EXPECT_TRUE(entry.value(QLatin1String(key)).contains(QStringLiteral("~/.config/wanlog/wanlog.ini")))
            << key;
}

TEST_F(Package, CopyrightNamesTheLicenceOfTheCarriedDriver) {
    // The daemon carries no manual and so no driver: its own work under its own licence alone.
    const QString daemon =
        QString::fromUtf8(readFile(rootOf("wanlogd") + QStringLiteral("/usr/share/doc/wanlogd/copyright")));
    EXPECT_TRUE(daemon.contains(QStringLiteral("\nFiles: *\nCopyright: ")) &&
                daemon.contains(QStringLiteral("\nLicense: Expat\n Permission is hereby granted")))
        << daemon.toStdString();
    EXPECT_FALSE(daemon.contains(QStringLiteral("sybdb")));

    const QString copyright =
        QString::fromUtf8(readFile(rootOf("wanlog") + QStringLiteral("/usr/share/doc/wanlog/copyright")));
    const QRegularExpression stanza(QStringLiteral("^Files: sybdb\\.zip\nCopyright: .+\nLicense: (\\S+)\n"),
                                    QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = stanza.match(copyright);
    ASSERT_TRUE(match.hasMatch()) << copyright.toStdString();
    EXPECT_EQ(match.captured(1), QStringLiteral("LGPL-2+"));
    EXPECT_TRUE(copyright.contains(QStringLiteral("\nLicense: LGPL-2+\n This library is free software")))
        << "the licence has its own paragraph";
}

TEST_F(Package, IconInEveryThemeSize) {
    for (int size : iconSizes) {
        const QImage icon(root() +
                          QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/wanlog.png").arg(size));
        ASSERT_FALSE(icon.isNull()) << size;
        EXPECT_EQ(icon.size(), QSize(size, size));
        // Not an empty canvas: the picture was drawn onto it.
        bool painted = false;
        for (int y = 0; y < size && !painted; ++y)
            for (int x = 0; x < size && !painted; ++x)
                painted = qAlpha(icon.pixel(x, y)) > 0;
        EXPECT_TRUE(painted) << size;
    }
}

TEST_F(Package, ServiceRunsTheDaemonSandboxedWithTheNetworkOpen) {
    const struct {
        const char *unit;
        const char *config;
        const char *folder;
    } units[] = {
        {"wanlog.service", "/etc/wanlog.ini", "wanlog"},
        {"wanlog@.service", "/etc/wanlog/%i.ini", "wanlog-%i"},
    };
    for (const auto &unitRow : units) {
        SCOPED_TRACE(unitRow.unit);
        const QByteArray unit = readFile(rootOf("wanlogd") + QStringLiteral("/lib/systemd/system/") +
                                         QLatin1String(unitRow.unit));
        ASSERT_FALSE(unit.isEmpty());
        const auto service = section(unit, QStringLiteral("Service"));
        const QString folder = QLatin1String(unitRow.folder);
        const QString runtimeCopy = QStringLiteral("%t/") + folder + QStringLiteral("/wanlog.ini");
        const struct {
            const char *key;
            QString value;
        } expected[] = {
            {"Type", "notify"},
            {"NotifyAccess", "main"},
            {"ExecStart", "/usr/bin/wanlogd --config " + runtimeCopy},
            {"LoadCredential", QStringLiteral("wanlog.ini:") + QLatin1String(unitRow.config)},
            {"ExecStartPre", "/bin/cp %d/wanlog.ini " + runtimeCopy},
            {"RuntimeDirectory", folder},
            {"RuntimeDirectoryMode", "0700"},
            {"DynamicUser", "yes"},
            {"LogsDirectory", folder},
            {"WorkingDirectory", "/var/log/" + folder},
            {"StateDirectory", folder},
            {"Restart", "on-failure"},
            {"WatchdogSec", "60"},
            {"NoNewPrivileges", "yes"},
            {"ProtectSystem", "strict"},
            {"ProtectHome", "yes"},
            {"PrivateTmp", "yes"},
            {"CapabilityBoundingSet", ""},
            {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"},
        };
        for (const auto &row : expected)
            EXPECT_EQ(service.values(QLatin1String(row.key)), QStringList{row.value}) << row.key;
        // The reload checks the administrator's file, fails on one the daemon would refuse (status 2) and
        // goes on past warnings (1), copies the file anew as root (systemd hands out credentials only at
        // the start) and then asks the daemon to read it.
        const QString reload = service.value(QStringLiteral("ExecReload"));
        EXPECT_TRUE(
            reload.startsWith(QStringLiteral("+/bin/sh -c '/usr/bin/wanlogd --check --config ") +
                              QLatin1String(unitRow.config) +
                              QStringLiteral(" >/dev/null || [ $$? -eq 1 ] || exit 1; umask 077 && cp ")))
            << reload.toStdString();
        EXPECT_TRUE(reload.contains(QStringLiteral("cp ") + QLatin1String(unitRow.config) + u' '))
            << reload.toStdString();
        EXPECT_TRUE(reload.contains(QStringLiteral("mv -f %t/") + folder +
                                    QStringLiteral("/wanlog.ini.new ") + runtimeCopy))
            << reload.toStdString();
        EXPECT_TRUE(reload.endsWith(QStringLiteral("kill -HUP $MAINPID'"))) << reload.toStdString();
        // Each would cut off an endpoint, the broker, Telegram or a database server.
        for (const char *key : {"PrivateNetwork", "IPAddressDeny", "User"})
            EXPECT_FALSE(service.contains(QLatin1String(key))) << key;
        EXPECT_EQ(section(unit, QStringLiteral("Install")).value(QStringLiteral("WantedBy")),
                  QStringLiteral("multi-user.target"));
    }
}

// Measured as an administrator measures it: systemd's own network client (timesyncd) scores 2.3.
TEST_F(Package, ServiceExposureIsAtMostOnePointFive) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze not found (systemd is not installed): the exposure is not measured";
    for (const char *unit : {"wanlog.service", "wanlog@.service", "wanlog-once.service"}) {
        SCOPED_TRACE(unit);
        const Result r =
            run(analyze,
                {QStringLiteral("security"), QStringLiteral("--offline=true"),
                 rootOf("wanlogd") + QStringLiteral("/lib/systemd/system/") + QLatin1String(unit)},
                {{QStringLiteral("SYSTEMD_COLORS"), QStringLiteral("0")}});
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("Overall exposure level for \\S+: (\\d+\\.\\d)"))
                .match(QString::fromUtf8(r.out));
        ASSERT_TRUE(m.hasMatch()) << r.out.toStdString() << r.err.toStdString();
        EXPECT_LE(m.captured(1).toDouble(), 1.5) << r.out.toStdString();
    }
}

TEST_F(Package, ServiceUnitPassesSystemdVerify) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze not found (systemd is not installed): the unit is not verified";
    // A root with the daemon's package alone and this system's units, so the unit's dependencies resolve
    // and its binary and man page are found among the package's own files.
    QTemporaryDir systemRoot;
    ASSERT_TRUE(systemRoot.isValid());
    ASSERT_EQ(run(QStringLiteral("cp"),
                  {QStringLiteral("-a"), rootOf("wanlogd") + QStringLiteral("/."), systemRoot.path()})
                  .exitCode,
              0);
    // The programs the units run beside wanlogd (the copy of the configuration, the reload), from the
    // system, as a Debian root has them.
    ASSERT_TRUE(QDir(systemRoot.path()).mkpath(QStringLiteral("bin")));
    for (const char *tool : {"/bin/sh", "/bin/cp"})
        ASSERT_EQ(run(QStringLiteral("cp"),
                      {QStringLiteral("-L"), QLatin1String(tool), systemRoot.path() + QLatin1String(tool)})
                      .exitCode,
                  0)
            << tool;
    if (QDir(QStringLiteral("/lib/systemd/system")).exists())
        run(QStringLiteral("cp"), {QStringLiteral("-an"), QStringLiteral("/lib/systemd/system/."),
                                   systemRoot.path() + QStringLiteral("/lib/systemd/system")});
    // MANPATH lets it find the page that Documentation= names among the package's files.
    const Result r = run(analyze,
                         {QStringLiteral("verify"), QStringLiteral("--root=") + systemRoot.path(),
                          QStringLiteral("wanlog.service"), QStringLiteral("wanlog@home.service")},
                         {{QStringLiteral("MANPATH"), systemRoot.path() + QStringLiteral("/usr/share/man")},
                          {QStringLiteral("SYSTEMD_LOG_COLOR"), QStringLiteral("0")}});
    EXPECT_EQ(r.exitCode, 0);
    // Unknown keys and bad values are only warnings, so any output is a fault.
    EXPECT_EQ(r.out + r.err, QByteArray());
}

// Each program's page, in its own package: the configuration file both read is explained in both, as
// either may be installed without the other's page (the daemon without the window program).
TEST_F(Package, ManPagesRenderWithoutWarningsAndNameEveryOption) {
    const struct {
        const char *package;
        const char *page;
    } pages[] = {
        {"wanlogd", "man8/wanlogd.8.gz"},
        {"wanlog", "man1/wanlog.1.gz"},
    };
    for (const auto &row : pages) {
        SCOPED_TRACE(row.page);
        const QString packageRoot = rootOf(QLatin1String(row.package));
        const Result r = run(QStringLiteral("man"),
                             {QStringLiteral("--warnings"), QStringLiteral("-l"),
                              packageRoot + QStringLiteral("/usr/share/man/") + QLatin1String(row.page)},
                             {{QStringLiteral("MANWIDTH"), QStringLiteral("80")},
                              {QStringLiteral("LC_ALL"), QStringLiteral("C")},
                              {QStringLiteral("MAN_KEEP_FORMATTING"), QString()}});
        ASSERT_TRUE(r.started) << "man is missing: run scripts/install-deps.sh";
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, QByteArray());
        const QString page = QString::fromUtf8(r.out);
        for (const char *heading : {"NAME", "SYNOPSIS", "OPTIONS", "CONFIGURATION FILE", "FILES", "SIGNALS",
                                    "EXIT STATUS", "EXAMPLE"})
            EXPECT_TRUE(page.contains(QRegularExpression(QStringLiteral("^%1$").arg(QLatin1String(heading)),
                                                         QRegularExpression::MultilineOption)))
                << heading;

        // Whatever the program's own help lists, the OPTIONS section explains, each at the head of an item.
        const QString optionsText = QRegularExpression(QStringLiteral("^OPTIONS\n(.*?)\n\\S"),
                                                       QRegularExpression::MultilineOption |
                                                           QRegularExpression::DotMatchesEverythingOption)
                                        .match(page)
                                        .captured(1);
        ASSERT_FALSE(optionsText.isEmpty()) << page.toStdString();
        const Result help = run(packageRoot + QStringLiteral("/usr/bin/") + QLatin1String(row.package),
                                {QStringLiteral("--help")});
        ASSERT_EQ(help.exitCode, 0);
        const QRegularExpression option(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)"));
        int options = 0;
        for (const QString &line : QString::fromUtf8(help.out).split(u'\n')) {
            if (!line.startsWith(QStringLiteral("  -")))
                continue;
            for (auto it = option.globalMatch(line.section(QStringLiteral("  "), 1, 1)); it.hasNext();
                 ++options) {
                const QString name = it.next().captured(1);
                const QRegularExpression item(QStringLiteral("^ +(\\S+, )?%1(?![\\w-])").arg(name),
                                              QRegularExpression::MultilineOption);
                EXPECT_TRUE(optionsText.contains(item))
                    << name.toStdString() << " is not explained under OPTIONS";
            }
        }
        EXPECT_GE(options, 4) << help.out.toStdString();

        // The example configuration sends the reader here for every key it shows.
        const QString configuration = QRegularExpression(QStringLiteral("^CONFIGURATION FILE\n(.*?)\n\\S"),
                                                         QRegularExpression::MultilineOption |
                                                             QRegularExpression::DotMatchesEverythingOption)
                                          .match(page)
                                          .captured(1)
                                          .simplified();
        // The example is the daemon's and sends the reader to its page.
        const QString example =
            QString::fromUtf8(readFile(rootOf("wanlogd") + QStringLiteral("/etc/wanlog.ini")));
        ASSERT_TRUE(example.contains(QStringLiteral("wanlogd(8)")));
        QString section;
        int keys = 0;
        for (const QString &line : example.split(u'\n')) {
            const QRegularExpressionMatch header =
                QRegularExpression(QStringLiteral("^\\[(\\w+)\\]$")).match(line);
            if (header.hasMatch()) {
                section = header.captured(1);
                EXPECT_TRUE(configuration.contains(u'[' + section + u']')) << section.toStdString();
                continue;
            }
            const QRegularExpressionMatch key = QRegularExpression(QStringLiteral("^;?(\\w+)=")).match(line);
            if (!key.hasMatch() || section == QStringLiteral("Link"))
                continue;
            ++keys;
            EXPECT_TRUE(configuration.contains(
                QRegularExpression(QStringLiteral("\\[%1\\][^[]*\\b%2\\b").arg(section, key.captured(1)))))
                << section.toStdString() << " " << key.captured(1).toStdString();
        }
        EXPECT_GE(keys, 14);
        for (const char *variable : {"SSL_CERT_FILE", "XDG_CONFIG_HOME"})
            EXPECT_TRUE(page.contains(QRegularExpression(
                QStringLiteral("^ENVIRONMENT\n.*^ {7}(\\S+, )*%1\\b").arg(QLatin1String(variable)),
                QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption)))
                << variable;
    }
}

TEST_F(Package, LintianFindsNoErrors) {
    const Result r =
        run(QStringLiteral("lintian"),
            {QStringLiteral("--allow-root"), QStringLiteral("--info"), QStringLiteral("--display-info"),
             packageFile(QStringLiteral("wanlogd")), packageFile(QStringLiteral("wanlog"))});
    ASSERT_TRUE(r.started) << "lintian is missing: run scripts/install-deps.sh";
    std::cout << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    for (const QString &line : QString::fromUtf8(r.out + r.err).split(u'\n'))
        EXPECT_FALSE(line.startsWith(QStringLiteral("E: "))) << line.toStdString();
}

TEST_F(Package, UnpackedProgramsShowThePackageVersion) {
    for (const QString &package : packages) {
        const Result r =
            run(rootOf(package) + QStringLiteral("/usr/bin/") + package, {QStringLiteral("--version")});
        ASSERT_TRUE(r.started) << package.toStdString();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, (package + QStringLiteral(" V" WANLOG_VERSION "\n")).toUtf8());
    }
}

// The daemon's package alone: its program reads its example, without a display.
TEST_F(Package, ExampleConfigurationPassesTheCheck) {
    const Result r = run(rootOf("wanlogd") + QStringLiteral("/usr/bin/wanlogd"),
                         {QStringLiteral("--check"), QStringLiteral("--config"),
                          rootOf("wanlogd") + QStringLiteral("/etc/wanlog.ini")},
                         {{QStringLiteral("DISPLAY"), QString()},
                          {QStringLiteral("WAYLAND_DISPLAY"), QString()},
                          {QStringLiteral("QT_QPA_PLATFORM"), QString()}});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("https://ifconfig.me/ip\n") || r.out.contains("http://ifconfig.me/ip\n"))
        << r.out.toStdString();
    // Every channel is off until the user fills it in, which is no fault: the example draws no warning.
    EXPECT_EQ(r.err, QByteArray()) << r.err.toStdString();
}

// The service's own command line, taken from its unit, runs the daemon from a root that holds its package
// alone; the window program's --headless does the same.
TEST_F(Package, UnpackedProgramsPollWithoutAWindow) {
    ScriptedHttpServer server;
    server.setRoute("/ip", ScriptedHttpServer::Reply::text("198.51.100.23"));
    const QString execStart =
        section(readFile(rootOf("wanlogd") + QStringLiteral("/lib/systemd/system/wanlog.service")),
                QStringLiteral("Service"))
            .value(QStringLiteral("ExecStart"));
    ASSERT_TRUE(execStart.startsWith(QStringLiteral("/usr/bin/"))) << execStart.toStdString();
    const struct {
        QString root;
        QString commandLine; // %t/wanlog: the folder of the configuration's copy, as systemd makes it
    } rows[] = {
        {rootOf("wanlogd"), execStart},
        {root(), QStringLiteral("/usr/bin/wanlog --headless --config %t/wanlog/wanlog.ini")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.commandLine.toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeFile(
            dir.filePath(QStringLiteral("wanlog.ini")),
            "[Prog]\nIntervall=3600\n[Link]\nA=" + server.url(QStringLiteral("/ip")).toUtf8() + "\n"));
        QStringList arguments =
            QString(row.commandLine).replace(QStringLiteral("%t/wanlog"), dir.path()).split(u' ');
        const QString program = row.root + arguments.takeFirst();
        const int requestsBefore = server.requestCount();

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
        QByteArray output;
        const QRegularExpression change(QStringLiteral(R"(^\S.*\d: 198\.51\.100\.23\r?$)"),
                                        QRegularExpression::MultilineOption);
        QDeadlineTimer deadline(20000);
        while (!change.match(QString::fromUtf8(output)).hasMatch() && !deadline.hasExpired() &&
               process.state() == QProcess::Running) {
            process.waitForReadyRead(200);
            output += process.readAllStandardOutput();
        }
        EXPECT_TRUE(change.match(QString::fromUtf8(output)).hasMatch()) << output.toStdString();
        ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
        process.terminate();
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_EQ(server.requestCount() - requestsBefore, 1);

        const QStringList daily = QDir(dir.path()).entryList({QStringLiteral("*_Log.txt")}, QDir::Files);
        ASSERT_EQ(daily.size(), 1);
        EXPECT_TRUE(readFile(dir.filePath(daily.first())).endsWith(": 198.51.100.23\r\n"));
    }
}

// "cmake --install" puts the same files in the same places, below whatever prefix it is given, and
// keeps a configuration that is already there.
TEST_F(Package, CmakeInstallGivesTheSameFiles) {
    const struct {
        const char *prefix;
        const char *binary;
        const char *config;
    } rows[] = {
        {"/usr", "/usr/bin/wanlogd", "/etc/wanlog.ini"},
        {"/usr/local", "/usr/local/bin/wanlogd", "/usr/local/etc/wanlog.ini"},
        {"/opt/wanlog", "/opt/wanlog/bin/wanlogd", "/opt/wanlog/etc/wanlog.ini"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.prefix);
        QTemporaryDir destdir;
        ASSERT_TRUE(destdir.isValid());
        const auto install = [&] {
            return run(QStringLiteral(WANLOG_CMAKE),
                       {QStringLiteral("--install"), QStringLiteral(WANLOG_BUILD_DIR),
                        QStringLiteral("--prefix"), QLatin1String(row.prefix)},
                       {{QStringLiteral("DESTDIR"), destdir.path()}});
        };
        Result r = install();
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();

        const QMap<QString, QString> expected = expectedFiles(QLatin1String(row.prefix).mid(1));
        EXPECT_EQ(filesBelow(destdir.path()), QSet<QString>(expected.keyBegin(), expected.keyEnd()));
        const QString config = destdir.path() + QLatin1String(row.config);
        EXPECT_EQ(QFileInfo(config).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ReadUser | QFileDevice::WriteUser);

        const QString unitPath = destdir.path() +
                                 QLatin1String(row.prefix == QLatin1String("/usr") ? "" : row.prefix) +
                                 QStringLiteral("/lib/systemd/system/wanlog.service");
        const auto service = section(readFile(unitPath), QStringLiteral("Service"));
        EXPECT_EQ(service.value(QStringLiteral("ExecStart")),
                  QLatin1String(row.binary) + QStringLiteral(" --config %t/wanlog/wanlog.ini"));
        EXPECT_EQ(service.value(QStringLiteral("LoadCredential")),
                  QStringLiteral("wanlog.ini:") + row.config);

        ASSERT_TRUE(writeFile(config, "[Prog]\nIntervall=42\n"));
        r = install();
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(readFile(config), QByteArray("[Prog]\nIntervall=42\n"))
            << "a second install kept the user's file";
    }
}

// A server without the window program: the daemon's component alone installs the daemon's files alone.
TEST_F(Package, CmakeInstallOfOneComponent) {
    for (const QString &component : packages) {
        SCOPED_TRACE(component.toStdString());
        QTemporaryDir destdir;
        ASSERT_TRUE(destdir.isValid());
        const Result r =
            run(QStringLiteral(WANLOG_CMAKE),
                {QStringLiteral("--install"), QStringLiteral(WANLOG_BUILD_DIR), QStringLiteral("--prefix"),
                 QStringLiteral("/usr/local"), QStringLiteral("--component"), component},
                {{QStringLiteral("DESTDIR"), destdir.path()}});
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        const QMap<QString, QString> expected = expectedFiles(QStringLiteral("usr/local"), component);
        EXPECT_EQ(filesBelow(destdir.path()), QSet<QString>(expected.keyBegin(), expected.keyEnd()));
    }
}

} // namespace
