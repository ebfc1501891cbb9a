#include "notify/database.h"

#include <QHash>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

namespace wanlog {

namespace {

const QString kSqlite = QStringLiteral("QSQLITE");
const QString kMariaDb = QStringLiteral("QMARIADB");
const QString kMySql = QStringLiteral("QMYSQL");
const QString kPostgres = QStringLiteral("QPSQL");
const QString kOdbc = QStringLiteral("QODBC");
const QString kInterBase = QStringLiteral("QIBASE");
const QString kOracle = QStringLiteral("QOCI");

// The FreeTDS driver as Debian's tdsodbc registers it with unixODBC.
const QString kFreeTdsName = QStringLiteral("FreeTDS");

// SQL Server speaks TDS 7.2 from 2005 on; Sybase ASE speaks TDS 5.0.
QString tdsVersionFor(const QString &protocol) {
    return protocol == QLatin1String("sybase") ? QStringLiteral("5.0") : QStringLiteral("7.2");
}

// Braces keep ';' and '=' inside a value from starting another attribute. FreeTDS ends a braced value at
// the first "}" that a ";" or the end follows and takes "}}" literally, so "};" is the one thing a value
// can't hold; such a value is refused rather than cut short.
QString odbcAttribute(const QString &key, const QString &value) {
    if (value.contains(QStringLiteral("};")))
        throw DbError(
            QStringLiteral("%1 contains \"};\", which an ODBC connection string cannot carry").arg(key));
    return key + QStringLiteral("={") + value + u'}';
}

QString odbcConnectionString(const DbConnectionSettings &s) {
    QStringList parts;
    parts << odbcAttribute(QStringLiteral("DRIVER"),
                           s.LibraryLocation.isEmpty() ? kFreeTdsName : s.LibraryLocation);
    parts << odbcAttribute(QStringLiteral("SERVER"), s.HostName);
    if (s.Port > 0)
        parts << QStringLiteral("PORT=") + QString::number(s.Port);
    parts << odbcAttribute(QStringLiteral("DATABASE"), s.Database);
    parts << odbcAttribute(QStringLiteral("UID"), s.User);
    parts << odbcAttribute(QStringLiteral("PWD"), s.Password);
    parts << QStringLiteral("TDS_Version=") + tdsVersionFor(s.Protocol);
    parts << QStringLiteral("ClientCharset=UTF-8");
    return parts.join(u';');
}

// Servers end their messages with line breaks and split them over lines; an activity line is one line.
QString oneLine(const QString &text) {
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    return QString(text).replace(breaks, QStringLiteral(" ")).trimmed();
}

QString errorText(const QSqlError &error) {
    QStringList parts;
    for (const QString &part : {error.databaseText(), error.driverText()}) {
        const QString line = oneLine(part);
        if (!line.isEmpty() && !parts.contains(line))
            parts.append(line);
    }
    return parts.join(u' ');
}

} // namespace

QString HexLiteral(const QString &text) {
    return QStringLiteral("x'") + QString::fromLatin1(text.toUtf8().toHex().toUpper()) + u'\'';
}

QString qtDriverFor(const QString &protocol) {
    static const QHash<QString, QString> drivers{
        {QStringLiteral("sqlite-3"), kSqlite},
        {QStringLiteral("MariaDB-10"), kMariaDb},
        {QStringLiteral("mysql-5"), kMySql},
        {QStringLiteral("postgresql-9"), kPostgres},
        {QStringLiteral("FreeTDS_MsSQL>=2005"), kOdbc},
        {QStringLiteral("sybase"), kOdbc},
        {QStringLiteral("firebird"), kInterBase},
        {QStringLiteral("interbase"), kInterBase},
        {QStringLiteral("oracle"), kOracle},
        // "ado" and "asa" reach Windows-only client libraries: no driver here.
    };
    return drivers.value(protocol);
}

DbConnection::DbConnection() {
    static std::atomic<int> counter{0};
    name_ = QStringLiteral("wanlog-db-%1").arg(++counter);
}

DbConnection::~DbConnection() {
    release();
}

bool DbConnection::connected() const {
    return added_ && QSqlDatabase::database(name_, false).isOpen();
}

DbError DbConnection::error(const QString &text) const {
    QString safe = text;
    // A server names the refused user in its message, and a user name may well equal the password. A long
    // name may come back cut to the length the server keeps (PostgreSQL: 63 bytes), so every leading part
    // of at least 16 characters is masked too: too long to be a word of the server's own.
    const QString &password = settings.Password;
    constexpr qsizetype kShortestCut = 16;
    if (!password.isEmpty())
        safe.replace(password, QStringLiteral("*****"));
    for (qsizetype length = password.size() - 1; length >= kShortestCut; --length)
        safe.replace(password.left(length), QStringLiteral("*****"));
    return DbError(safe);
}

void DbConnection::configure(const QString &driver) {
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, name_);
    added_ = true;
    const DbConnectionSettings &s = settings;
    if (driver == kSqlite) {
        db.setDatabaseName(s.Database);
        return;
    }
    if (driver == kOdbc) {
        // A connection string without a DSN: the driver is named here, not in an odbc.ini of the machine.
        db.setDatabaseName(odbcConnectionString(s));
        return;
    }
    db.setHostName(s.HostName);
    if (s.Port > 0)
        db.setPort(s.Port);
    db.setDatabaseName(s.Database);
    db.setUserName(s.User);
    db.setPassword(s.Password);
    if (driver == kMariaDb || driver == kMySql) {
        // Count the rows an UPDATE found, as SQLite and PostgreSQL do; otherwise rewriting the stored address
        // after a restart would read as "no row changed". The driver sets utf8mb4 by itself.
        db.setConnectOptions(QStringLiteral("CLIENT_FOUND_ROWS"));
    } else if (driver == kPostgres) {
        db.setConnectOptions(QStringLiteral("client_encoding=UTF8"));
    } else if (driver == kInterBase) {
        db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    }
}

void DbConnection::release() {
    if (!added_)
        return;
    QSqlDatabase::removeDatabase(name_);
    added_ = false;
}

void DbConnection::open() {
    // A fresh Qt connection each time, so it always carries the settings of now.
    release();
    const QString driver = qtDriverFor(settings.Protocol);
    if (driver.isEmpty())
        throw error(QStringLiteral("No database driver for protocol \"%1\"").arg(settings.Protocol));
    if (!QSqlDatabase::isDriverAvailable(driver))
        throw error(
            QStringLiteral("No database driver for protocol \"%1\": the Qt SQL driver %2 is not installed")
                .arg(settings.Protocol, driver));
    try {
        configure(driver);
    } catch (const DbError &e) {
        release();
        throw error(e.text());
    }
    bool opened = false;
    QString failure;
    {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        opened = db.open();
        if (!opened)
            failure = errorText(db.lastError());
    }
    if (!opened) {
        release();
        throw error(failure);
    }
    if (afterConnect)
        afterConnect();
}

void DbConnection::close() {
    if (added_)
        QSqlDatabase::database(name_, false).close();
}

qint64 DbConnection::execute(const QString &statement) {
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    if (!db.isOpen())
        throw error(QStringLiteral("Not connected"));
    QSqlQuery query(db);
    if (!query.exec(statement))
        throw error(errorText(query.lastError()));
    return query.numRowsAffected();
}

} // namespace wanlog
