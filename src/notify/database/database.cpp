#include "notify/database/database.h"

#include "common/system_error.h"
#include "common/text_util.h"
#include "net/name_lookup.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

bool isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// What keeps the SQL driver folders from being read right now, as "path: reason", or empty. They are opened
// as Qt opens them when it looks for drivers, the folder and one file after another inside it; only a
// shortage counts (no descriptor, no memory), as a file that can never be read is no driver either way.
QString driverFoldersBlocked() {
    for (const QString &path : QCoreApplication::libraryPaths()) {
        const QByteArray folder = QFile::encodeName(path + QStringLiteral("/sqldrivers"));
        DIR *dir = ::opendir(folder.constData());
        if (!dir) {
            if (isShortage(errno))
                return QFile::decodeName(folder) + QStringLiteral(": ") + systemErrorText(errno);
            continue;
        }
        QString blocked;
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            } else if (isShortage(errno)) {
                blocked = QFile::decodeName(folder + '/' + entry->d_name) + QStringLiteral(": ") +
                          systemErrorText(errno);
                break;
            }
        }
        ::closedir(dir);
        if (!blocked.isEmpty())
            return blocked;
    }
    return {};
}

// Qt looks through the driver folders once, when a driver is first asked for, and keeps what it found for
// the life of the process: a folder or a plugin it could not open then (every descriptor in use) stays
// missing, and the driver would be called "not installed" for good. So before that one look the folders
// are tried here, and while something stands in the way that is the reason, and Qt is not asked yet: a
// later change looks again.
void lookThroughDriversOnce(const QString &protocol) {
    static std::mutex mutex;
    static bool looked = false;
    const std::lock_guard<std::mutex> lock(mutex);
    if (looked)
        return;
    const QString blocked = driverFoldersBlocked();
    if (!blocked.isEmpty())
        throw DbError(QStringLiteral(
                          "No database driver for protocol \"%1\": the Qt SQL drivers cannot be read now: %2")
                          .arg(protocol, blocked));
    QSqlDatabase::drivers();
    looked = true;
}

} // namespace

QString withoutStatement(const QString &text, const QString &statement) {
    constexpr qsizetype kShortestQuote = 20;
    if (statement.size() < kShortestQuote || text.size() < kShortestQuote)
        return text;
    // The longest stretch shared with the statement that ends at each character of the text.
    std::vector<qsizetype> previous(std::size_t(statement.size()) + 1, 0);
    std::vector<qsizetype> current(previous.size(), 0);
    std::vector<bool> hidden(std::size_t(text.size()), false);
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype longest = 0;
        for (qsizetype j = 0; j < statement.size(); ++j) {
            const qsizetype length = text[i] == statement[j] ? previous[std::size_t(j)] + 1 : 0;
            current[std::size_t(j) + 1] = length;
            longest = std::max(longest, length);
        }
        if (longest >= kShortestQuote)
            std::fill(hidden.begin() + (i + 1 - longest), hidden.begin() + i + 1, true);
        previous.swap(current);
    }
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!hidden[std::size_t(i)])
            out += text[i];
        else if (i == 0 || !hidden[std::size_t(i) - 1])
            out += QStringLiteral("...");
    }
    return out;
}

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
    return DbError(maskSecret(text, settings.Password));
}

void DbConnection::configure(const QString &driver) {
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, name_);
    added_ = true;
    const DbConnectionSettings &s = settings;
    const QString seconds = QString::number(s.Timeout);
    if (driver == kSqlite) {
        // Another program writing the file holds it locked; wait for it only as long as for a server.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=") + QString::number(s.Timeout * 1000));
        db.setDatabaseName(s.Database);
        return;
    }
    if (driver == kOdbc) {
        // A connection string without a DSN: the driver is named here, not in an odbc.ini of the machine.
        db.setDatabaseName(odbcConnectionString(s));
        db.setConnectOptions(
            QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1;SQL_ATTR_CONNECTION_TIMEOUT=%1").arg(seconds));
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
        // after a restart would read as "no row changed". The driver sets utf8mb4 by itself. The client's
        // read limit is a little longer than the server's lock waits (set after the open), so a statement
        // that waits on a lock ends with the server's own error and never changes the row afterwards.
        db.setConnectOptions(
            QStringLiteral("CLIENT_FOUND_ROWS;MYSQL_OPT_CONNECT_TIMEOUT=%1;MYSQL_OPT_READ_TIMEOUT=%2;"
                           "MYSQL_OPT_WRITE_TIMEOUT=%2")
                .arg(seconds, QString::number(s.Timeout + kDbClientGraceSeconds)));
    } else if (driver == kPostgres) {
        // libpq has no read limit of its own: the server ends a statement that runs or waits too long.
        db.setConnectOptions(
            QStringLiteral("client_encoding=UTF8;connect_timeout=%1;options='-c statement_timeout=%2'")
                .arg(seconds, QString::number(s.Timeout * 1000)));
    } else if (driver == kInterBase) {
        db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    }
}

// The server's own limits for this session, where the driver's options reach no further than the client.
void DbConnection::limitSession(const QString &driver) {
    if (driver != kMariaDb && driver != kMySql)
        return;
    QSqlQuery query(QSqlDatabase::database(name_, false));
    // A table lock (LOCK TABLES) waits on lock_wait_timeout, a row lock on innodb_lock_wait_timeout; their
    // defaults are a day and 50 seconds.
    if (!query.exec(QStringLiteral("SET SESSION lock_wait_timeout = %1, innodb_lock_wait_timeout = %1")
                        .arg(settings.Timeout)))
        throw error(errorText(query.lastError()));
}

// The drivers look the server's name up themselves, on this thread and with no limit of their own (their
// connect timeouts start after it). Looked up here first, within the limit and the stop, a name server that
// does not answer ends the call with a reason that names the lookup. The driver is then handed the name as
// before: the name server that just answered answers its lookup too, and it keeps trying the name's
// addresses one after the other, which a single address handed to it would not; TLS and MariaDB's
// "localhost" keep their meaning. Should that second lookup hang all the same, the call's own wall-clock
// limit still ends it.
void DbConnection::lookUpServer(const QString &driver) {
    if (driver != kPostgres && driver != kMariaDb && driver != kMySql)
        return;
    // libpq takes a list of hosts, and a folder for its socket; Connector/C takes "localhost" for its socket.
    const QStringList names =
        driver == kPostgres ? settings.HostName.split(u',') : QStringList{settings.HostName};
    for (const QString &name : names) {
        if (name.isEmpty() || name.startsWith(u'/') ||
            (driver != kPostgres && name == QLatin1String("localhost")))
            continue;
        if (lookingUp)
            lookingUp(name);
        const NameLookupResult found = lookUpName({name, {}, AF_UNSPEC, SOCK_STREAM},
                                                  std::chrono::seconds(settings.Timeout), stopRequested);
        if (lookingUp)
            lookingUp({});
        if (!found.ok)
            throw error(found.error);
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
    try {
        lookThroughDriversOnce(settings.Protocol);
    } catch (const DbError &e) {
        throw error(e.text());
    }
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
    try {
        lookUpServer(driver);
    } catch (const DbError &) {
        release();
        throw;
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
    try {
        limitSession(driver);
    } catch (const DbError &) {
        close();
        release();
        throw;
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
