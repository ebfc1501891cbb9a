#include "app/application.h"
#include "app/command_line.h"
#include "app/headless.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/tls_detect.h"

#include <QFileInfo>

#include <cstdio>

using namespace wanlog;

namespace {

void print(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QString configurationPath(const CommandLine &commandLine) {
    if (!commandLine.configFile.isEmpty())
        return QFileInfo(commandLine.configFile).absoluteFilePath();
    return iniPathForProgram(QCoreApplication::applicationFilePath());
}

MonitorOptions monitorOptions(const TlsLibraries &tls) {
    MonitorOptions options;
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

    // Looked for once, before anything else, as every later HTTPS request depends on it.
    const TlsLibraries tls;

    if (commandLine.headless) {
        CoreApplication app(argc, argv);
        return runHeadless(app, configurationPath(commandLine), monitorOptions(tls));
    }

    if (!displayAvailable()) {
        print(stderr, QStringLiteral("wanlog: no display found (DISPLAY and WAYLAND_DISPLAY are not set); "
                                     "use 'wanlog --headless' to run without a window.\n"));
        return 1;
    }
    GuiApplication app(argc, argv);
    TfrmMain window(configurationPath(commandLine), monitorOptions(tls));
    window.show();
    return app.exec();
}
