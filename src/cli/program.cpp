#include "cli/program.h"

#include "cli/headless.h"
#include "cli/journal.h"
#include "common/text_util.h"
#include "common/translation.h"
#include "core/guarded_application.h"
#include "core/start_up.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace wanlog {

namespace {

void print(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// Every message on standard error begins with the system's name, whichever of its programs says it, so a
// script that filters them need not know which program it started.
void complain(const QString &text) {
    const LineLevel level =
        text.startsWith(QLatin1String("warning: ")) ? LineLevel::Warning : LineLevel::Error;
    const QByteArray lines =
        journalLines(STDERR_FILENO, level, QByteArrayLiteral("wanlog: ") + text.toLocal8Bit());
    std::fwrite(lines.constData(), 1, size_t(lines.size()), stderr);
}

int check(int &argc, char **argv, const CommandLine &commandLine, const TlsLibraries &tls) {
    QCoreApplication app(argc, argv); // for the program's own path
    installTranslations(app, uiLanguage());
    // A check that can't read the file beside the program says so too, where a run would log "E: ". The
    // file is read once, here: a file replaced while the check runs cannot lend it half of each version.
    const ConfigurationChoice configuration = chooseConfiguration(commandLine);
    const QString &path = configuration.path;
    std::optional<CheckedFile> file;
    // A file named on the command line must be there; only the one beside the program may be missing.
    if (commandLine.configGiven || QFileInfo::exists(path)) {
        ConfigurationBytes read = readConfigurationBytes(path);
        if (!read.bytes) {
            complain(QStringLiteral("cannot read configuration file '%1': %2")
                         .arg(commandLine.configGiven ? commandLine.configFile : path, read.problem));
            return 2;
        }
        // What a reload would refuse is an error of the check's too, so that the service's reload, which
        // checks the administrator's file before it copies it, fails where it was asked and names that file.
        try {
            file = CheckedFile{*read.bytes, configurationToReload(path, *read.bytes)};
        } catch (const std::exception &e) {
            complain(escapeControls(QString::fromUtf8(e.what())));
            return 2;
        }
    }
    ConfigurationCheck result;
    try {
        result = checkConfiguration(path, file ? &*file : nullptr, tls.available(), tls.versionText(),
                                    configuration.searched);
    } catch (const std::exception &e) {
        complain(QString::fromUtf8(e.what()));
        return 2;
    }
    // Names come from the file as written: a control character in one must not reach the terminal raw.
    for (const QString &warning : result.warnings)
        complain(QStringLiteral("warning: ") + escapeControls(warning));
    // Which file was read comes first: without --config the search may have found another than meant.
    if (!result.file.isEmpty())
        print(stdout, escapeControls(configurationReadLine(result.file)) + u'\n');
    for (const QString &line : result.report)
        print(stdout, escapeControls(line) + u'\n');
    // Listed as asked: a URL without a scheme goes out as http.
    for (const QString &url : result.endpoints)
        print(stdout, escapeControls(
                          maskUrlPassword(urlScheme(url).isEmpty() ? QStringLiteral("http://") + url : url)) +
                          u'\n');
    // A script (or an administrator before a reload) can tell a clean file from one that drew a warning.
    return result.warnings.isEmpty() ? 0 : 1;
}

int runWithoutWindow(int &argc, char **argv, const CommandLine &commandLine, const TlsLibraries &tls) {
    CoreApplication app(argc, argv);
    installTranslations(app, uiLanguage());
    const ConfigurationChoice configuration = chooseConfiguration(commandLine);
    // Standard output carries the activity lines alone, so the note goes beside them.
    if (!configuration.searched.isEmpty())
        complain(QStringLiteral("warning: ") + missingConfigurationText(configuration.searched));
    MonitorOptions options = monitorOptions(tls);
    if (configuration.found)
        options.configurationLine = configurationReadLine(configuration.path);
    options.configurationNamed = configuration.named;
    return runHeadless(app, configuration.path, options,
                       commandLine.once ? HeadlessRun::Once : HeadlessRun::Service, commandLine.verbose);
}

} // namespace

// The program's own path is asked only when needed: before the application object exists Qt can't tell it.
ConfigurationChoice chooseConfiguration(const CommandLine &commandLine) {
    return wanlog::chooseConfiguration(commandLine.configGiven, commandLine.configFile,
                                       commandLine.configGiven ? QString()
                                                               : QCoreApplication::applicationFilePath());
}

MonitorOptions monitorOptions(const TlsLibraries &tls, const ConfigurationChoice &configuration) {
    MonitorOptions options;
    if (!configuration.searched.isEmpty())
        options.missingConfigurationLine = missingConfigurationLine(configuration.searched);
    if (configuration.found)
        options.configurationLine = configurationReadLine(configuration.path);
    options.configurationNamed = configuration.named;
    options.sslAvailable = tls.available();
    options.sslVersion = tls.versionText();
    // OpenSSL's convention for a network that inspects TLS with a CA of its own: this file of trusted roots
    // replaces the system's bundle for every HTTPS request. libcurl does not read the variable by itself.
    options.caFile = qEnvironmentVariable("SSL_CERT_FILE");
    return options;
}

int runProgram(int &argc, char **argv, Program program, const WindowRun &window) {
    // A reader of standard output that goes away (a closed pipe, a restarted journal) and a file-size limit
    // must not end the watching: ignored, they turn into a failed write (EPIPE, EFBIG) that is dealt with
    // where it happens. A launched program gets every signal's default back.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine commandLine = parseCommandLine(arguments, program);
    if (!commandLine.error.isEmpty()) {
        // The hint names the program that was run: the other one may not be installed.
        complain(QStringLiteral("%1\nTry '%2 --help'.").arg(commandLine.error, programName(program)));
        return 2;
    }
    if (commandLine.help) {
        print(stdout, commandLineHelp(program));
        return 0;
    }
    if (commandLine.version) {
        print(stdout, versionText(program) + u'\n');
        return 0;
    }

    // Only the file beside the program may be missing: a file named on the command line that can't be read
    // is a typo or a permission problem the user must hear about before anything runs without it.
    // The check reads the file itself, and only once.
    if (commandLine.configGiven && !commandLine.check) {
        const QString problem = configurationFileProblem(chooseConfiguration(commandLine).path);
        if (!problem.isEmpty()) {
            complain(QStringLiteral("cannot read configuration file '%1': %2")
                         .arg(commandLine.configFile, problem));
            return 2;
        }
    }

    // Looked for once, before anything else, as every later HTTPS request depends on it.
    const TlsLibraries tls;

    if (commandLine.check)
        return check(argc, argv, commandLine, tls);
    if (commandLine.headless || commandLine.once || !window)
        return runWithoutWindow(argc, argv, commandLine, tls);

    if (!displayAvailable()) {
        // The hint names the program as it was started ("build/app/wanlog" right after a build), so that
        // it can be typed as it stands.
        complain(QStringLiteral("no display found (DISPLAY and WAYLAND_DISPLAY are not set); "
                                "use '%1 --headless' to run without a window.")
                     .arg(arguments.value(0, programName(program))));
        return 1;
    }
    return window(commandLine, tls);
}

} // namespace wanlog
