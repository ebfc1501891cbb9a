// The program's texts in the language the environment chooses: the committed English translation keeps
// what code and the journal rely on, the windows in either language, and the built programs' activity
// lines and journal priorities under a German, an unset and an English locale.
#include "common/translation.h"
#include "gui/help_window.h"
#include "gui/main_window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"
#include "tests/support/zip_builder.h"
#include "ui_help_window.h"
#include "ui_main_window.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

#include <algorithm>
#include <iostream>

using namespace wanlog;

namespace wanlog {
void PrintTo(Language language, std::ostream *out) {
    *out << languageCode(language).toStdString();
}
} // namespace wanlog
using test::HeadlessProgram;
using test::ScriptedHttpServer;

namespace {

struct Message {
    QString context;
    QString source;
    QString translation;
    bool finished = false;
};

QList<Message> committedMessages() {
    QList<Message> messages;
    QFile file(QStringLiteral(WANLOG_SOURCE_DIR "/translations/wanlog_en.ts"));
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            message = Message{context, {}, {}, false};
        } else if (xml.name() == QLatin1String("source")) {
            message.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            message.finished = xml.attributes().value(QLatin1String("type")).isEmpty();
            message.translation = xml.readElementText();
            messages.append(message);
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return messages;
}

// "E: ", "DB: ", "Health: ": what the journal's priorities and a reader's filter go by.
QString prefixOf(const QString &text) {
    static const QRegularExpression prefix(QStringLiteral("^[A-Za-z]+: "));
    return prefix.match(text).captured();
}

QSet<QString> placeholdersOf(const QString &text) {
    static const QRegularExpression placeholder(QStringLiteral("%\\d+"));
    QSet<QString> found;
    for (auto it = placeholder.globalMatch(text); it.hasNext();)
        found.insert(it.next().captured());
    return found;
}

TEST(Translations, EveryMessageIsTranslatedAndKeepsItsPrefixAndPlaceholders) {
    const QList<Message> messages = committedMessages();
    ASSERT_GE(messages.size(), 20) << "the committed translation is missing or cut short";
    for (const Message &m : messages) {
        SCOPED_TRACE((m.context + QStringLiteral(": ") + m.source).toStdString());
        EXPECT_TRUE(m.finished);
        EXPECT_FALSE(m.translation.isEmpty());
        EXPECT_EQ(prefixOf(m.translation), prefixOf(m.source));
        EXPECT_EQ(placeholdersOf(m.translation), placeholdersOf(m.source));
        // A text that keeps trailing blanks is followed by more (a path, a reason): so is its translation.
        EXPECT_EQ(m.translation.endsWith(u' '), m.source.endsWith(u' '));
    }
}

// Removes the translators a case installed, so the next case starts from the texts as written.
class InLanguage : public testing::TestWithParam<wanlog::Language> {
protected:
    void SetUp() override {
        ASSERT_TRUE(installTranslations(*QCoreApplication::instance(), GetParam(), QtOwnTexts::Follow) ||
                    GetParam() == wanlog::Language::German)
            << "the English translation is not built into the program";
    }
    void TearDown() override {
        for (QTranslator *translator : QCoreApplication::instance()->findChildren<QTranslator *>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    }
    bool english() const { return GetParam() == wanlog::Language::English; }
    // The German text as written, or its English translation.
    QString text(const char *german, const char *english) const {
        return QString::fromUtf8(this->english() ? english : german);
    }
};

TEST_P(InLanguage, WindowsMenusAndActivityLines) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    test::FakeClock clock;
    MonitorOptions options;
    options.clock = &clock;
    options.dailyLogFolder = dir.path();
    TfrmMain window(dir.filePath(QStringLiteral("none.ini")), options);
    // No endpoint answers: the first poll reports the lost connection.
    window.core().setFetcher([](const HttpRequest &) { return HttpResult{false, 0, {}, {}, {}}; });
    Ui::TfrmMain &ui = window.form();
    EXPECT_EQ(ui.Label1->text(), text("Letzte Abfrage:", "Last poll:"));
    EXPECT_EQ(ui.Label2->text(), text("Letzte Antwort:", "Last answer:"));
    EXPECT_EQ(ui.Label3->text(), text("Nächste:", "Next:"));
    EXPECT_EQ(ui.spStart->toolTip(), text("Abfragen", "Poll now"));
    EXPECT_EQ(ui.spHilfe->toolTip(), text("Hilfe", "Help"));
    EXPECT_EQ(ui.mnZ1->text(), text("Kopiere eine Zeile", "Copy one line"));
    EXPECT_EQ(ui.mnZA->text(), text("Kopiere alle Zeilen", "Copy all lines"));
    EXPECT_EQ(TfrmMain::pollRunningText(), text("Abfrage läuft ...", "Poll running ..."));
    // A name, not a text: the same in every language.
    EXPECT_TRUE(window.windowTitle().startsWith(QStringLiteral("ZAV UV odozed - Wanlog V")));

    window.show();
    const QString lost = text("E: Keine Internetverbindung.", "E: No Internet connection.");
    EXPECT_TRUE(test::waitFor([&] { return window.logLines().contains(lost); }, 20000))
        << window.logLines().join(u'\n').toStdString();

    TfrmHilfe help(test::makeZip({{"Alias.h", "IDH_Index=Index.htm", true},
                                  {"Index.h", "#define IDH_Index 100", false},
                                  {"Index.htm", "<html><body>x</body></html>", true}}));
    Ui::TfrmHilfe &helpUi = help.form();
    EXPECT_EQ(help.windowTitle(), text("Wanlog - Hilfe", "Wanlog - Help"));
    EXPECT_EQ(helpUi.spBack->toolTip(), text("Zurück", "Back"));
    EXPECT_EQ(helpUi.spFwd->toolTip(), text("Vorwärts", "Forward"));
    EXPECT_EQ(helpUi.spSuche->toolTip(), text("Suchen", "Search"));
    EXPECT_EQ(helpUi.pgMain->tabText(helpUi.pgMain->indexOf(helpUi.tabSuche)), text("Suche", "Search"));
    EXPECT_EQ(helpUi.pgMain->tabText(helpUi.pgMain->indexOf(helpUi.tabIndex)), text("Index", "Contents"));
}

INSTANTIATE_TEST_SUITE_P(Translations, InLanguage,
                         testing::Values(wanlog::Language::German, wanlog::Language::English),
                         [](const testing::TestParamInfo<wanlog::Language> &info) {
                             return std::string(languageCode(info.param).toLatin1());
                         });

// The environment of a run: the locale alone, as a login or a unit's Environment= gives it.
QProcessEnvironment withLocale(const char *lang) {
    QProcessEnvironment env = HeadlessProgram::environment();
    for (const char *name :
         {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LC_TIME", "JOURNAL_STREAM"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("LANG"), QLatin1String(lang));
    return env;
}

bool mayUnshareTheNetwork() {
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

// Both programs without a window, with standard output as the journal: the start-up report, a failing
// health ping (a warning, "<4>"), a DNS name that failed for good (an error, "<3>") and one whose try failed
// (a warning), the lost connection (an error); the change line and the daily file stay as they are in every
// language. Each priority comes with its line from where it is made, whatever words the language gives it.
TEST(Translations, ActivityLinesAndTheirPrioritiesUnderEachLocale) {
    ScriptedHttpServer endpoint;
    endpoint.setRoute("/ip", ScriptedHttpServer::Reply::text("192.0.2.61\r\n"));
    // A dyndns2 provider that refuses one name for good and the other for now.
    ScriptedHttpServer provider;
    provider.setRoute("/nic/update?hostname=final.example.net&myip=192.0.2.61",
                      ScriptedHttpServer::Reply::text("badauth"));
    provider.setRoute("/nic/update?hostname=passing.example.net&myip=192.0.2.61",
                      ScriptedHttpServer::Reply::text("911"));
    const QByteArray answering = "[Link]\nA=" + endpoint.url(QStringLiteral("/ip")).toUtf8() +
                                 "\n[Health]\nUrl=http://127.0.0.1:1/ping\n[DNS]\nProtocol=dyndns2\nServer=" +
                                 provider.url().toUtf8() +
                                 "\nNames=final.example.net,passing.example.net\nUser=anna\nPassword=pw\n";
    const QByteArray refused = "[Link]\nA=http://127.0.0.1:1/ip\n";
    const QString daemon = QStringLiteral(WANLOGD_BINARY);
    const struct {
        const char *lang;
        bool english;
    } locales[] = {{"de_DE.UTF-8", false}, {"C", false}, {"en_US.UTF-8", true}};
    const bool unshare = mayUnshareTheNetwork();
    for (const QString &binary : {daemon, HeadlessProgram::binary()}) {
        for (const auto &locale : locales) {
            SCOPED_TRACE((binary + QStringLiteral(" under ") + QLatin1String(locale.lang)).toStdString());
            const auto said = [&](const char *german, const char *english) {
                return QByteArray(locale.english ? english : german);
            };
            HeadlessProgram program;
            ASSERT_TRUE(program.writeFile(QStringLiteral("w.ini"), answering));
            ASSERT_TRUE(program.writeFile(QStringLiteral("r.ini"), refused));
            // The shell finds its own standard output's device and inode, which the program inherits.
            const QString journal =
                QStringLiteral("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && export JOURNAL_STREAM && "
                               "exec \"$@\"");
            ASSERT_TRUE(program.startProgram(QStringLiteral("/bin/sh"),
                                             {QStringLiteral("-c"), journal, QStringLiteral("sh"), binary,
                                              QStringLiteral("--once"), QStringLiteral("--config"),
                                              program.path(QStringLiteral("w.ini"))},
                                             withLocale(locale.lang)));
            ASSERT_TRUE(program.waitForEnd());
            const QList<QByteArray> lines = program.output().split('\n');
            EXPECT_TRUE(lines.contains(said("Health: aktiv.", "Health: active.")))
                << program.output().toStdString();
            const QByteArray failed = "<4>" + said("Health: Ping fehlgeschlagen (", "Health: Ping failed (");
            const auto hasLine = [&](const QByteArray &start) {
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const QByteArray &l) { return l.startsWith(start); });
            };
            EXPECT_TRUE(hasLine(failed)) << program.output().toStdString();
            EXPECT_TRUE(hasLine("<3>" + said("DNS: final.example.net endgültig nicht gesetzt (",
                                             "DNS: final.example.net failed for good (")))
                << program.output().toStdString();
            EXPECT_TRUE(hasLine("<4>" + said("DNS: passing.example.net nicht auf 192.0.2.61 gesetzt (",
                                             "DNS: passing.example.net not set to 192.0.2.61 (")))
                << program.output().toStdString();
            const QRegularExpression change(
                QStringLiteral(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d: 192\.0\.2\.61$)"));
            const QStringList daily = program.dailyLines();
            ASSERT_EQ(daily.size(), 1);
            EXPECT_TRUE(change.match(daily.first()).hasMatch()) << daily.first().toStdString();
            EXPECT_TRUE(lines.contains(daily.first().toUtf8())) << "the change line is the daily line";

            if (!unshare) {
                std::cout << "skipped the lost connection (unshare -rn is not permitted here)\n";
                continue;
            }
            // A network of its own, where no endpoint, built-in or not, can answer.
            ASSERT_TRUE(
                program.startProgram(QStringLiteral("unshare"),
                                     {QStringLiteral("-rn"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                      journal, QStringLiteral("sh"), binary, QStringLiteral("--once"),
                                      QStringLiteral("--config"), program.path(QStringLiteral("r.ini"))},
                                     withLocale(locale.lang)));
            ASSERT_TRUE(program.waitForEnd());
            EXPECT_TRUE(program.output().split('\n').contains(
                "<3>" + said("E: Keine Internetverbindung.", "E: No Internet connection.")))
                << program.output().toStdString();
        }
    }
}

} // namespace
