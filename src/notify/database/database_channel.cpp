#include "notify/database/database_channel.h"

#include "common/ini_file.h"
#include "common/text_util.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <exception>

namespace wanlog {

namespace {

// What a stop still gives a call that is under way, so that a statement a moment from its end is not lost;
// the launch and the daily line after it fit in the rest of the stop's limit.
constexpr std::chrono::seconds kDbStopGrace{2};

QString quoteSummaryItem(const QString &item) {
    if (!item.contains(u':') && !item.contains(u'"'))
        return item;
    QString doubled = item;
    doubled.replace(u'"', QStringLiteral("\"\""));
    return u'"' + doubled + u'"';
}

bool startsWithStatementWord(const QString &sql) {
    const QString head = sql.left(7);
    return sameAsciiName(head, QStringLiteral("UPDATE ")) || sameAsciiName(head, QStringLiteral("INSERT "));
}

} // namespace

const QStringList &DbProtocols() {
    static const QStringList protocols{QStringLiteral("sqlite-3"),
                                       QStringLiteral("MariaDB-10"),
                                       QStringLiteral("mysql-5"),
                                       QStringLiteral("postgresql-9"),
                                       QStringLiteral("FreeTDS_MsSQL>=2005"),
                                       QStringLiteral("ado"),
                                       QStringLiteral("asa"),
                                       QStringLiteral("firebird"),
                                       QStringLiteral("interbase"),
                                       QStringLiteral("oracle"),
                                       QStringLiteral("sybase")};
    return protocols;
}

QString connectionSummary(const DbConnectionSettings &db) {
    QStringList items{quoteSummaryItem(db.Protocol)};
    if (!db.HostName.isEmpty())
        items.append(quoteSummaryItem(db.HostName));
    if (db.Port > 0)
        items.append(QString::number(db.Port));
    if (!db.Database.isEmpty())
        items.append(quoteSummaryItem(db.Database));
    return items.join(u':');
}

DatabaseChannel::DatabaseChannel(ChannelContext context) : Channel(std::move(context)) {}

DatabaseChannel::~DatabaseChannel() {
    closeConnection();
}

KnownSection DatabaseChannel::section() const {
    // Timeout: the time limit of the database connection and of its statement.
    return {QStringLiteral("DB"),
            {QStringLiteral("Protocol"), QStringLiteral("HostName"), QStringLiteral("Port"),
             QStringLiteral("Database"), QStringLiteral("User"), QStringLiteral("Password"),
             QStringLiteral("LibraryLocation"), QStringLiteral("ExecSQL"), QStringLiteral("Timeout")}};
}

QString DatabaseChannel::configure(const IniFile &ini, QStringList *warnings) {
    const QString dbSection = QStringLiteral("DB");
    if (!anyKeySet(ini))
        return {};
    DbConnectionSettings &db = settings_;
    db.Protocol = ini.readString(dbSection, QStringLiteral("Protocol"));
    const QStringList &protocols = DbProtocols();
    const auto known = std::find_if(protocols.begin(), protocols.end(),
                                    [&db](const QString &name) { return sameAsciiName(name, db.Protocol); });
    if (known == protocols.end()) {
        if (db.Protocol.isEmpty())
            warn(warnings, QStringLiteral("DB off: [DB] Protocol is empty"));
        else
            warn(warnings, QStringLiteral("DB off: [DB] Protocol '%1' is none of %2")
                               .arg(db.Protocol, protocols.join(QStringLiteral(", "))));
        // Kept as written: each change still tries it, and its "DB: " line says that no driver serves it.
        return {};
    }
    db.Protocol = *known;
    db.HostName = ini.readString(dbSection, QStringLiteral("HostName"));
    db.Port = readIntegerSetting(ini, dbSection, QStringLiteral("Port"), 0, warnings);
    db.Database = ini.readString(dbSection, QStringLiteral("Database"));
    db.User = ini.readString(dbSection, QStringLiteral("User"));
    db.Password = ini.readString(dbSection, QStringLiteral("Password"));
    db.LibraryLocation = ini.readString(dbSection, QStringLiteral("LibraryLocation"));
    const qint32 timeout =
        readIntegerSetting(ini, dbSection, QStringLiteral("Timeout"), kDefaultDbTimeout, warnings);
    db.Timeout = std::clamp(timeout, 1, kMaxDbTimeout);
    if (db.Timeout != timeout)
        warn(warnings,
             QStringLiteral("[DB] Timeout %1 is outside 1 to %2; %3 seconds are used")
                 .arg(QString::number(timeout), QString::number(kMaxDbTimeout), QString::number(db.Timeout)));
    DbExecSQL = trimBlanks(ini.readString(dbSection, QStringLiteral("ExecSQL")));

    const bool noDatabase = db.Database.isEmpty();
    const bool badStatement = !startsWithStatementWord(DbExecSQL);
    const bool noHost = known != protocols.begin() && db.HostName.isEmpty();
    if (noDatabase || badStatement || noHost) {
        // The statement itself is never shown: it may name what a report must not.
        if (noDatabase)
            warn(warnings, QStringLiteral("DB off: [DB] Database is empty"));
        if (badStatement)
            warn(warnings,
                 QStringLiteral("DB off: [DB] ExecSQL does not begin with \"UPDATE \" or \"INSERT \""));
        if (noHost)
            warn(warnings, QStringLiteral("DB off: [DB] HostName is empty, which only %1 allows")
                               .arg(protocols.first()));
        db.Protocol.clear();
        return {};
    }
    // The value that replaces the placeholder later is already a complete SQL literal.
    DbExecSQL.replace(QStringLiteral("\"$IP$\""), QStringLiteral("$IP$"));
    if (DbExecSQL.contains(QStringLiteral("'$IP$")) || DbExecSQL.contains(QStringLiteral("$IP$'")))
        warn(warnings, QStringLiteral("[DB] ExecSQL has $IP$ inside single quotes; $IP$ becomes a complete "
                                      "hexadecimal literal (x'...') that must stand without quotes, so "
                                      "the statement fails at the first change: write $IP$ alone"));
    return QStringLiteral("DB: ") + connectionSummary(db);
}

void DatabaseChannel::beforePoll() {
    closeConnection();
}

void DatabaseChannel::closeConnection() {
    if (!DB)
        return;
    // Closing says goodbye to the server, which a peer that stopped answering may never take: the close is
    // waited for only briefly, and a call that is still busy is left to end on its own.
    DB->close(std::chrono::seconds(1));
    DB.reset();
}

void DatabaseChannel::answerChanged(const QString &answer) {
    if (!active())
        return;
    answer_ = answer;
    WriteDatabase();
}

void DatabaseChannel::WriteDatabase() {
    // Its limit is what the wait below allows at most: both phases, and a stop's grace after them.
    const std::chrono::seconds connectLimit(settings_.Timeout + 1);
    const std::chrono::seconds statementLimit(settings_.Timeout + kDbClientGraceSeconds + 1);
    const BusyScope busy(context().busy, "the database", connectLimit + statementLimit + kDbStopGrace);
    closeConnection();
    if (DbCall::leftBehind() >= kMaxCallsLeftBehind) {
        appendLine(QStringLiteral("DB: %1 earlier calls have not ended yet; this change is not written")
                       .arg(DbCall::leftBehind()),
                   LineLevel::Info);
        return;
    }
    const QString statement = QString(DbExecSQL).replace(QStringLiteral("$IP$"), HexLiteral(answer_));
    try {
        DB = std::make_unique<DbCall>(settings_, [statement](DbConnection &db, const DbReporter &report) {
            DBAfterConnect(db, statement, report);
        });
    } catch (const std::exception &e) {
        appendLine(QStringLiteral("DB: cannot start the database call: ") + QString::fromUtf8(e.what()),
                   LineLevel::Info);
        return;
    }
    DbCall::Phase phase = DbCall::Phase::Connecting;
    const DbCall::End end = DB->wait(connectLimit, statementLimit, context().cancel, kDbStopGrace, &phase);
    for (const DbReport &report : DB->takeReports()) {
        if (report.kind == DbReport::Kind::Activity)
            appendLine(report.text, LineLevel::Info);
        else
            trace(report.text);
    }
    if (end == DbCall::End::Finished)
        return;
    const bool connecting = phase == DbCall::Phase::Connecting;
    if (end == DbCall::End::Stopped) {
        const QString lookingUp = DB->lookingUp();
        if (context().gaveUp)
            context().gaveUp(lookingUp.isEmpty() ? QStringLiteral("the database")
                                                 : QStringLiteral("the database's lookup of ") + lookingUp);
        trace(connecting ? QStringLiteral("DB: given up while connecting: the program is stopping")
                         : QStringLiteral("DB: given up while the statement ran: the program is stopping"));
    } else {
        const QString text =
            connecting
                ? QStringLiteral("No connection within %1 seconds").arg(connectLimit.count())
                : QStringLiteral("The statement did not end within %1 seconds").arg(statementLimit.count());
        appendLine(QStringLiteral("DB: ") + text, LineLevel::Info);
        trace(QStringLiteral("DB: given up: ") + text);
    }
    DB.reset();
}

// Runs inside a successful open, on the call's thread; the connection stays open until the next poll
// closes it.
void DatabaseChannel::DBAfterConnect(DbConnection &db, const QString &statement, const DbReporter &report) {
    report(DbReport::Kind::Trace, QStringLiteral("DB: connected (") + db.settings.Protocol + u')');
    try {
        const qint64 rows = db.execute(statement);
        if (rows < 1)
            report(
                DbReport::Kind::Activity,
                QCoreApplication::translate("DatabaseChannel", "DB: Befehl hat keinen Datensatz geändert!"));
        if (rows < 0)
            report(DbReport::Kind::Trace,
                   QStringLiteral("DB: the statement ran; the driver cannot tell how many rows it changed"));
        else
            report(
                DbReport::Kind::Trace,
                QStringLiteral("DB: the statement changed %1 %2").arg(rows).arg(rows == 1 ? "row" : "rows"));
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        report(DbReport::Kind::Activity, QStringLiteral("DB: ") + text);
        report(DbReport::Kind::Trace,
               QStringLiteral("DB: the statement failed: ") + withoutStatement(text, statement));
    }
}

} // namespace wanlog
