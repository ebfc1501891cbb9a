#pragma once

#include <QString>

#include <functional>
#include <stdexcept>

namespace wanlog {

inline constexpr qint32 kDefaultDbTimeout = 10;
inline constexpr qint32 kMaxDbTimeout = 3600;
// How much longer than the server's own limits the client waits for a statement's answer.
inline constexpr qint32 kDbClientGraceSeconds = 2;

// The [DB] keys as the database connection takes them.
struct DbConnectionSettings {
    QString Protocol;
    QString HostName;
    qint32 Port = 0;
    QString Database;
    QString User;
    QString Password;
    QString LibraryLocation;
    // Seconds that connecting, and then each statement, may take before the channel gives up: a server that
    // accepts and never answers, or a table lock, must not hold the poll and every other channel.
    qint32 Timeout = kDefaultDbTimeout;
};

// A failure of the database layer; its message is the layer's text, on one line and without the password.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString &text) : std::runtime_error(text.toStdString()), text_(text) {}
    QString text() const { return text_; }

private:
    QString text_;
};

// "x'" + two capital hex digits per UTF-8 byte + "'". Whatever the text holds, the statement only ever sees
// hex digits, so an answer can neither end the literal nor change what the statement does.
QString HexLiteral(const QString &text);

// The text with every stretch that it shares with the statement, from 20 characters on, replaced by "...":
// a driver that quotes the statement back ("LINE 1: UPDATE ...", "near '...'") must not show it where
// only the reason was asked for. Shorter stretches, a table's name among them, stay.
QString withoutStatement(const QString &text, const QString &statement);

// The Qt SQL driver that serves a protocol name; empty when there is none for it.
QString qtDriverFor(const QString &protocol);

// The connection that the configuration's [DB] section describes, over Qt SQL. It is closed until the
// database channel opens it, and closed again when it is destroyed.
class DbConnection {
public:
    DbConnection();
    ~DbConnection();
    DbConnection(const DbConnection &) = delete;
    DbConnection &operator=(const DbConnection &) = delete;

    DbConnectionSettings settings;
    // Runs inside a successful open(), before it returns.
    std::function<void()> afterConnect;
    // Asked while open() looks up the server's name: true ends the lookup at once.
    std::function<bool()> stopRequested;
    // Told the name open() is looking up, and an empty one once that lookup is over.
    std::function<void(const QString &)> lookingUp;

    bool connected() const;
    // Opens with the current settings, then runs afterConnect. Throws DbError when the open fails, also
    // when the server's name gets no answer within the settings' Timeout.
    void open();
    void close();
    // Runs a statement that returns no rows; the rows it changed, -1 when the driver can't tell.
    // Throws DbError when the statement fails.
    qint64 execute(const QString &statement);

private:
    DbError error(const QString &text) const;
    void configure(const QString &driver);
    void limitSession(const QString &driver);
    void lookUpServer(const QString &driver);
    void release();

    QString name_; // the Qt SQL connection name, unique per object
    bool added_ = false;
};

} // namespace wanlog
