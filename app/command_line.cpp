/*
 * Turns the argument list into a plain value and supplies the help and version texts, without
 * printing or exiting, so the caller picks streams and exit codes. Parsing and help both fill
 * their parser from the same option set, so what is listed is what is accepted. Check the error
 * field first: once it is set, the flags are still at their defaults.
 */
#include "app/command_line.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace wanlog {

namespace {
struct Options {
    QCommandLineOption headless{
        QStringLiteral("headless"),
        QStringLiteral("Run without a window; activity lines go to standard output.")};
    QCommandLineOption config{QStringLiteral("config"),
                              QStringLiteral("Read FILE instead of the .ini file beside the program."),
                              QStringLiteral("FILE")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version.")};

    void addTo(QCommandLineParser &parser) const {
        parser.setApplicationDescription(
            QStringLiteral("Watches the public (WAN) address of this network and reports every change."));
        parser.addOptions({headless, config, help, version});
    }
};
} // namespace

CommandLine parseCommandLine(const QStringList &arguments) {
    QCommandLineParser parser;
    const Options options;
    options.addTo(parser);
    CommandLine result;
    // parse() hands a bad option back as a return value, where process() would print and end the
    // program.
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    // Stray words are refused: "wanlog now" gives "Unexpected argument: now".
    if (!parser.positionalArguments().isEmpty()) {
        result.error = QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first());
        return result;
    }
    result.headless = parser.isSet(options.headless);
    result.help = parser.isSet(options.help);
    result.version = parser.isSet(options.version);
    result.configFile = parser.value(options.config);
    return result;
}

QString commandLineHelp() {
    QCommandLineParser parser;
    const Options options;
    options.addTo(parser);
    QString text = parser.helpText();
    // The usage line names the program as it was started; "Usage: ./bin/wanlog [options]" becomes
    // "Usage: wanlog [options]".
    text.replace(QRegularExpression(QStringLiteral("^Usage: \\S*")), QStringLiteral("Usage: wanlog"));
    return text;
}

QString versionText() {
    return QStringLiteral("wanlog V1.26125");
}

// Looks only at the environment, so it works before an application object exists. A variable set
// to nothing counts as unset.
bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace wanlog
