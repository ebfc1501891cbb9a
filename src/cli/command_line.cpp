#include "cli/command_line.h"

#include "common/version.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace wanlog {

namespace {
// The daemon has no window to leave, so its texts leave the window out; --headless stays accepted there,
// unlisted, so a command line written for the window program's service runs the daemon unchanged.
struct Options {
    explicit Options(Program program)
        : program(program),
          once{
              QStringLiteral("once"),
              program == Program::Window
                  ? QStringLiteral("Poll once without a window, pass a change on through every channel, "
                                   "print the activity lines and exit: status 0 when an endpoint answered, 1 "
                                   "when none did.")
                  : QStringLiteral("Poll once, pass a change on through every channel, print the activity "
                                   "lines and exit: status 0 when an endpoint answered, 1 when none did.")},
          verbose{
              QStringLiteral("verbose"),
              (program == Program::Window ? QStringLiteral("With --once or --headless: say")
                                          : QStringLiteral("Say")) +
                  QStringLiteral(" on standard error what each channel did with every change (started, "
                                 "exit status, broker's answer, HTTP status, rows changed, or why not).")} {
        if (program == Program::Daemon)
            headless.setFlags(QCommandLineOption::HiddenFromHelp);
    }

    Program program;
    QCommandLineOption headless{
        QStringLiteral("headless"),
        QStringLiteral("Run without a window; activity lines go to standard output.")};
    QCommandLineOption once;
    QCommandLineOption check{QStringLiteral("check"),
                             QStringLiteral("Read the configuration, print the start-up report and the "
                                            "endpoints in the order they are asked, and exit without any "
                                            "network traffic. Warnings on standard error name unknown "
                                            "sections and keys (with the nearest known name), a key that "
                                            "stands twice, lines that are ignored, values that fall back "
                                            "or are clamped, and channels left off.")};
    QCommandLineOption verbose;
    QCommandLineOption config{QStringLiteral("config"),
                              QStringLiteral("Read FILE. Without it: the .ini file beside the program, else "
                                             "$XDG_CONFIG_HOME/wanlog/wanlog.ini (by default "
                                             "~/.config/wanlog/wanlog.ini)."),
                              QStringLiteral("FILE")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version.")};

    void addTo(QCommandLineParser &parser) const {
        parser.setApplicationDescription(
            program == Program::Window
                ? QStringLiteral("Watches the public (WAN) address of this network and reports every change.")
                : QStringLiteral("Watches the public (WAN) address of this network and reports every change. "
                                 "Without --once or --check it runs as a service until SIGTERM or SIGINT; "
                                 "activity lines go to standard output."));
        parser.addOptions({headless, once, check, verbose, config, help, version});
    }
};

// Qt names an unknown option without its dashes ("Unknown option 'bogus'."), which is not what was typed:
// the first argument that holds an unknown option is named as it stands, up to a "=" and its value.
QString unknownOptionText(const QStringList &arguments, const QStringList &unknown) {
    for (const QString &argument : arguments.mid(1)) {
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(u'-') || argument.size() < 2)
            continue;
        const QString typed = argument.section(u'=', 0, 0);
        bool isUnknown = false;
        if (typed.startsWith(QLatin1String("--")))
            isUnknown = unknown.contains(typed.mid(2));
        else // a group of one-letter options, "-hx"
            for (const QChar letter : typed.mid(1))
                isUnknown = isUnknown || unknown.contains(QString(letter));
        if (isUnknown)
            return QStringLiteral("Unknown option '%1'.").arg(typed);
    }
    return {};
}
} // namespace

CommandLine parseCommandLine(const QStringList &arguments, Program program) {
    QCommandLineParser parser;
    const Options options(program);
    options.addTo(parser);
    CommandLine result;
    if (!parser.parse(arguments)) {
        const QString typed = unknownOptionText(arguments, parser.unknownOptionNames());
        result.error = typed.isEmpty() ? parser.errorText() : typed;
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error = QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first());
        return result;
    }
    result.headless = parser.isSet(options.headless);
    result.once = parser.isSet(options.once);
    result.check = parser.isSet(options.check);
    if (result.once && result.check) {
        result.error = QStringLiteral("--once and --check exclude each other");
        return result;
    }
    // The window and the check have nowhere to say it: one shows no standard error, the other passes
    // nothing on.
    result.verbose = parser.isSet(options.verbose);
    if (result.verbose && result.check) {
        result.error = QStringLiteral("--verbose and --check exclude each other");
        return result;
    }
    if (program == Program::Window && result.verbose && !result.once && !result.headless) {
        result.error = QStringLiteral("--verbose needs --once or --headless");
        return result;
    }
    result.configGiven = parser.isSet(options.config);
    result.help = parser.isSet(options.help);
    result.version = parser.isSet(options.version);
    result.configFile = parser.value(options.config);
    return result;
}

QString commandLineHelp(Program program) {
    QCommandLineParser parser;
    const Options options(program);
    options.addTo(parser);
    QString text = parser.helpText();
    text.replace(QRegularExpression(QStringLiteral("^Usage: \\S*")),
                 QStringLiteral("Usage: ") + programName(program));
    return text;
}

QString versionText(Program program) {
    return programName(program) + QStringLiteral(" V") + QLatin1String(kVersion);
}

QString programName(Program program) {
    return program == Program::Window ? QStringLiteral("wanlog") : QStringLiteral("wanlogd");
}

bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace wanlog
