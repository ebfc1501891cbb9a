// The Debian package as a user gets it: its control data, its files, the checks Debian's own tools make,
// and the program unpacked from it, run headless against a loopback endpoint.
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

QString root() {
    return packageDir() + QStringLiteral("/root");
}

QString packageFile() {
    const QStringList debs = QDir(packageDir()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    return debs.size() == 1 ? packageDir() + u'/' + debs.first() : QString();
}

QString architecture() {
    return QString::fromUtf8(
        run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out.trimmed());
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

// The files of a system installed with the given prefix, with the mode each should have.
QMap<QString, QString> expectedFiles(const QString &prefix) {
    const QString etc =
        prefix == QLatin1String("usr") ? QStringLiteral("etc") : prefix + QStringLiteral("/etc");
    const QString units = prefix == QLatin1String("usr") ? QStringLiteral("lib/systemd/system")
                                                         : prefix + QStringLiteral("/lib/systemd/system");
    const QString readable = QStringLiteral("-rw-r--r--");
    QMap<QString, QString> files{
        {prefix + QStringLiteral("/bin/wanlog"), QStringLiteral("-rwxr-xr-x")},
        {etc + QStringLiteral("/wanlog.ini"), QStringLiteral("-rw-------")},
        {units + QStringLiteral("/wanlog.service"), readable},
        {prefix + QStringLiteral("/share/applications/wanlog.desktop"), readable},
        {prefix + QStringLiteral("/share/man/man1/wanlog.1.gz"), readable},
        {prefix + QStringLiteral("/share/doc/wanlog/copyright"), readable},
        {prefix + QStringLiteral("/share/doc/wanlog/changelog.gz"), readable},
    };
    for (int size : iconSizes)
        files.insert(prefix + QStringLiteral("/share/icons/hicolor/%1x%1/apps/wanlog.png").arg(size),
                     readable);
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
        ASSERT_FALSE(packageFile().isEmpty())
            << "no package in " << packageDir().toStdString() << " (the package_build test makes it)";
    }
};

TEST_F(Package, FileNameAndControlFields) {
    EXPECT_EQ(QFileInfo(packageFile()).fileName(),
              QStringLiteral("wanlog_%1_%2.deb").arg(QStringLiteral(WANLOG_VERSION), architecture()));

    const struct {
        const char *field;
        QString expected;
    } fields[] = {
        {"Package", QStringLiteral("wanlog")},    {"Version", QStringLiteral(WANLOG_VERSION)},
        {"Architecture", architecture()},         {"Section", QStringLiteral("net")},
        {"Priority", QStringLiteral("optional")},
    };
    for (const auto &row : fields) {
        const Result r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), packageFile(), row.field});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(r.out.trimmed()), row.expected) << row.field;
    }

    // Found by dpkg-shlibdeps in the binary, so they name the libraries it really links.
    const QString depends = QString::fromUtf8(
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), packageFile(), QStringLiteral("Depends")})
            .out);
    for (const char *library : {"libc6 (>=", "libqt6core6", "libqt6widgets6", "libcurl4"})
        EXPECT_TRUE(depends.contains(QLatin1String(library)))
            << library << " missing in: " << depends.toStdString();
    // Loaded at run time: the window's platform plugins and the German texts of Qt's own dialogs.
    const QString recommends = QString::fromUtf8(
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), packageFile(), QStringLiteral("Recommends")})
            .out);
    for (const char *package : {"qt6-qpa-plugins", "qt6-translations-l10n"})
        EXPECT_TRUE(recommends.contains(QLatin1String(package)))
            << package << " missing in: " << recommends.toStdString();
    const QString maintainer = QString::fromUtf8(
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), packageFile(), QStringLiteral("Maintainer")})
            .out);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\S.* <[^@ ]+@[^@ ]+>$")).match(maintainer.trimmed()).hasMatch())
        << maintainer.toStdString();
}

TEST_F(Package, HoldsExactlyItsFilesOwnedByRoot) {
    const Result r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), packageFile()});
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
    EXPECT_EQ(files, expectedFiles(QStringLiteral("usr")));
}

TEST_F(Package, ConfigurationIsAConffileAndTheServiceIsNotEnabled) {
    QTemporaryDir control;
    ASSERT_TRUE(control.isValid());
    const Result r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), packageFile(), control.path()});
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
    const QString copyright =
        QString::fromUtf8(readFile(root() + QStringLiteral("/usr/share/doc/wanlog/copyright")));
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

TEST_F(Package, ServiceRunsHeadlessSandboxedWithTheNetworkOpen) {
    const QByteArray unit = readFile(root() + QStringLiteral("/lib/systemd/system/wanlog.service"));
    ASSERT_FALSE(unit.isEmpty());
    const auto service = section(unit, QStringLiteral("Service"));
    const struct {
        const char *key;
        const char *value;
    } expected[] = {
        {"ExecStart", "/usr/bin/wanlog --headless --config %d/wanlog.ini"},
        {"LoadCredential", "wanlog.ini:/etc/wanlog.ini"},
        {"DynamicUser", "yes"},
        {"LogsDirectory", "wanlog"},
        {"WorkingDirectory", "/var/log/wanlog"},
        {"StateDirectory", "wanlog"},
        {"Restart", "on-failure"},
        {"NoNewPrivileges", "yes"},
        {"ProtectSystem", "strict"},
        {"ProtectHome", "yes"},
        {"PrivateTmp", "yes"},
    };
    for (const auto &row : expected)
        EXPECT_EQ(service.values(QLatin1String(row.key)), QStringList{QLatin1String(row.value)}) << row.key;
    // Each would cut off an endpoint, the broker, Telegram or a database server.
    for (const char *key : {"PrivateNetwork", "RestrictAddressFamilies", "IPAddressDeny", "User"})
        EXPECT_FALSE(service.contains(QLatin1String(key))) << key;
    EXPECT_EQ(section(unit, QStringLiteral("Install")).value(QStringLiteral("WantedBy")),
              QStringLiteral("multi-user.target"));
}

TEST_F(Package, ServiceUnitPassesSystemdVerify) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze not found (systemd is not installed): the unit is not verified";
    // A root with the package and this system's units, so the unit's dependencies and its binary resolve.
    QTemporaryDir systemRoot;
    ASSERT_TRUE(systemRoot.isValid());
    ASSERT_EQ(
        run(QStringLiteral("cp"), {QStringLiteral("-a"), root() + QStringLiteral("/."), systemRoot.path()})
            .exitCode,
        0);
    if (QDir(QStringLiteral("/lib/systemd/system")).exists())
        run(QStringLiteral("cp"), {QStringLiteral("-an"), QStringLiteral("/lib/systemd/system/."),
                                   systemRoot.path() + QStringLiteral("/lib/systemd/system")});
    // MANPATH lets it find the page that Documentation= names among the package's files.
    const Result r = run(analyze,
                         {QStringLiteral("verify"), QStringLiteral("--root=") + systemRoot.path(),
                          QStringLiteral("wanlog.service")},
                         {{QStringLiteral("MANPATH"), root() + QStringLiteral("/usr/share/man")},
                          {QStringLiteral("SYSTEMD_LOG_COLOR"), QStringLiteral("0")}});
    EXPECT_EQ(r.exitCode, 0);
    // Unknown keys and bad values are only warnings, so any output is a fault.
    EXPECT_EQ(r.out + r.err, QByteArray());
}

TEST_F(Package, ManPageRendersWithoutWarningsAndNamesEveryOption) {
    const Result r = run(QStringLiteral("man"),
                         {QStringLiteral("--warnings"), QStringLiteral("-l"),
                          root() + QStringLiteral("/usr/share/man/man1/wanlog.1.gz")},
                         {{QStringLiteral("MANWIDTH"), QStringLiteral("80")},
                          {QStringLiteral("LC_ALL"), QStringLiteral("C")},
                          {QStringLiteral("MAN_KEEP_FORMATTING"), QString()}});
    ASSERT_TRUE(r.started) << "man is missing: run scripts/install-deps.sh";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, QByteArray());
    const QString page = QString::fromUtf8(r.out);
    for (const char *heading :
         {"NAME", "SYNOPSIS", "OPTIONS", "CONFIGURATION FILE", "FILES", "SIGNALS", "EXIT STATUS", "EXAMPLE"})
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
    const Result help = run(root() + QStringLiteral("/usr/bin/wanlog"), {QStringLiteral("--help")});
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
    const QString example = QString::fromUtf8(readFile(root() + QStringLiteral("/etc/wanlog.ini")));
    ASSERT_TRUE(example.contains(QStringLiteral("wanlog(1)")));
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

TEST_F(Package, LintianFindsNoErrors) {
    const Result r = run(QStringLiteral("lintian"), {QStringLiteral("--allow-root"), QStringLiteral("--info"),
                                                     QStringLiteral("--display-info"), packageFile()});
    ASSERT_TRUE(r.started) << "lintian is missing: run scripts/install-deps.sh";
    std::cout << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    for (const QString &line : QString::fromUtf8(r.out + r.err).split(u'\n'))
        EXPECT_FALSE(line.startsWith(QStringLiteral("E: "))) << line.toStdString();
}

TEST_F(Package, UnpackedProgramShowsThePackageVersion) {
    const Result r = run(root() + QStringLiteral("/usr/bin/wanlog"), {QStringLiteral("--version")});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QByteArray("wanlog V" WANLOG_VERSION "\n"));
}

TEST_F(Package, ExampleConfigurationPassesTheCheck) {
    const Result r = run(
        root() + QStringLiteral("/usr/bin/wanlog"),
        {QStringLiteral("--check"), QStringLiteral("--config"), root() + QStringLiteral("/etc/wanlog.ini")});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("https://ifconfig.me/ip\n") || r.out.contains("http://ifconfig.me/ip\n"))
        << r.out.toStdString();
    // Every channel is off until the user fills it in; any other warning is a fault of the example.
    const QRegularExpression channelOff(QStringLiteral("^wanlog: warning: [^:]+ off: "));
    for (const QString &line : QString::fromUtf8(r.err).split(u'\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(channelOff.match(line).hasMatch()) << line.toStdString();
}

TEST_F(Package, UnpackedProgramPollsHeadless) {
    ScriptedHttpServer server;
    server.setRoute("/ip", ScriptedHttpServer::Reply::text("198.51.100.23"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(
        writeFile(dir.filePath(QStringLiteral("w.ini")),
                  "[Prog]\nIntervall=3600\n[Link]\nA=" + server.url(QStringLiteral("/ip")).toUtf8() + "\n"));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.path());
    process.start(
        root() + QStringLiteral("/usr/bin/wanlog"),
        {QStringLiteral("--headless"), QStringLiteral("--config"), dir.filePath(QStringLiteral("w.ini"))});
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
    EXPECT_EQ(server.requestCount(), 1);

    const QStringList daily = QDir(dir.path()).entryList({QStringLiteral("*_Log.txt")}, QDir::Files);
    ASSERT_EQ(daily.size(), 1);
    EXPECT_TRUE(readFile(dir.filePath(daily.first())).endsWith(": 198.51.100.23\r\n"));
}

// "cmake --install" puts the same files in the same places, below whatever prefix it is given, and
// keeps a configuration that is already there.
TEST_F(Package, CmakeInstallGivesTheSameFiles) {
    const struct {
        const char *prefix;
        const char *binary;
        const char *config;
    } rows[] = {
        {"/usr", "/usr/bin/wanlog", "/etc/wanlog.ini"},
        {"/usr/local", "/usr/local/bin/wanlog", "/usr/local/etc/wanlog.ini"},
        {"/opt/wanlog", "/opt/wanlog/bin/wanlog", "/opt/wanlog/etc/wanlog.ini"},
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
                  QLatin1String(row.binary) + QStringLiteral(" --headless --config %d/wanlog.ini"));
        EXPECT_EQ(service.value(QStringLiteral("LoadCredential")),
                  QStringLiteral("wanlog.ini:") + row.config);

        ASSERT_TRUE(writeFile(config, "[Prog]\nIntervall=42\n"));
        r = install();
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(readFile(config), QByteArray("[Prog]\nIntervall=42\n"))
            << "a second install kept the user's file";
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
