#include "cli/command_line.h"
#include "cli/headless.h"
#include "core/config_check.h"
#include "core/settings.h"
#include "core/tls_detect.h"
#include "gui/gui_application.h"
#include "gui/main_window.h"
#include "helpdata/help_resources.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

using namespace wanlog;

namespace {

void print(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// The program's own path is asked only when needed: before the application object exists Qt can't tell it.
ConfigurationChoice chooseConfiguration(const CommandLine &commandLine) {
    return wanlog::chooseConfiguration(commandLine.configGiven, commandLine.configFile,
                                       commandLine.configGiven ? QString()
                                                               : QCoreApplication::applicationFilePath());
}

MonitorOptions monitorOptions(const TlsLibraries &tls, const ConfigurationChoice &configuration = {}) {
    MonitorOptions options;
    if (!configuration.searched.isEmpty())
        options.missingConfigurationLine = missingConfigurationLine(configuration.searched);
    options.sslAvailable = tls.available();
    options.sslVersion = tls.versionText();
    // OpenSSL's convention for a network that inspects TLS with a CA of its own: this file of trusted roots
    // replaces the system's bundle for every HTTPS request. libcurl does not read the variable by itself.
    options.caFile = qEnvironmentVariable("SSL_CERT_FILE");
    return options;
}

} // namespace

int main(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine commandLine = parseCommandLine(arguments);
    if (!commandLine.error.isEmpty()) {
        print(stderr, QStringLiteral("wanlog: %1\nTry 'wanlog --help'.\n").arg(commandLine.error));
        return 2;
    }
    if (commandLine.help) {
        print(stdout, commandLineHelp());
        return 0;
    }
    if (commandLine.version) {
        print(stdout, versionText() + u'\n');
        return 0;
    }

    // Only the file beside the program may be missing: a file named on the command line that can't be read
    // is a typo or a permission problem the user must hear about before anything runs without it.
    if (commandLine.configGiven) {
        const QString problem = configurationFileProblem(chooseConfiguration(commandLine).path);
        if (!problem.isEmpty()) {
            print(stderr, QStringLiteral("wanlog: cannot read configuration file '%1': %2\n")
                              .arg(commandLine.configFile, problem));
            return 2;
        }
    }

    // Looked for once, before anything else, as every later HTTPS request depends on it.
    const TlsLibraries tls;

    if (commandLine.check) {
        const QCoreApplication app(argc, argv); // for the program's own path
        // A check that can't read the file beside the program says so too, where a run would log "E: ".
        const ConfigurationChoice configuration = chooseConfiguration(commandLine);
        const QString &path = configuration.path;
        const QString problem = QFileInfo::exists(path) ? configurationFileProblem(path) : QString();
        if (!problem.isEmpty()) {
            print(stderr,
                  QStringLiteral("wanlog: cannot read configuration file '%1': %2\n").arg(path, problem));
            return 2;
        }
        ConfigurationCheck check;
        try {
            check = checkConfiguration(path, tls.available(), tls.versionText(), configuration.searched);
        } catch (const std::exception &e) {
            print(stderr, QStringLiteral("wanlog: %1\n").arg(QString::fromUtf8(e.what())));
            return 2;
        }
        for (const QString &warning : check.warnings)
            print(stderr, QStringLiteral("wanlog: warning: ") + warning + u'\n');
        for (const QString &line : check.report + check.endpoints)
            print(stdout, line + u'\n');
        return 0;
    }

    if (commandLine.headless || commandLine.once) {
        CoreApplication app(argc, argv);
        const ConfigurationChoice configuration = chooseConfiguration(commandLine);
        // Standard output carries the activity lines alone, so the note goes beside them.
        if (!configuration.searched.isEmpty())
            print(stderr, QStringLiteral("wanlog: warning: ") +
                              missingConfigurationText(configuration.searched) + u'\n');
        return runHeadless(app, configuration.path, monitorOptions(tls),
                           commandLine.once ? HeadlessRun::Once : HeadlessRun::Service, commandLine.verbose);
    }

    if (!displayAvailable()) {
        print(stderr, QStringLiteral("wanlog: no display found (DISPLAY and WAYLAND_DISPLAY are not set); "
                                     "use 'wanlog --headless' to run without a window.\n"));
        return 1;
    }
    GuiApplication app(argc, argv);
    installQtTranslations(app);
    registerHelpResources();
    const ConfigurationChoice configuration = chooseConfiguration(commandLine);
    TfrmMain window(configuration.path, monitorOptions(tls, configuration));
    window.show();
    return app.exec();
}
