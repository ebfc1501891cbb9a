#pragma once

#include "notify/channel.h"
#include "notify/database/database.h"
#include "notify/database/database_call.h"

#include <memory>

namespace wanlog {

// The accepted protocol names in their canonical spelling; only the first may go without a host.
const QStringList &DbProtocols();

// "protocol:host:port:database" with the empty parts left out and risky parts quoted.
QString connectionSummary(const DbConnectionSettings &db);

// [DB]: the statement run with each changed answer, $IP$ standing for it as a hex literal. The connection is
// opened for the change and stays open until the next poll closes it. The work runs on a thread of its own
// that the poll waits for: connecting may take Timeout seconds and a second more, the statement Timeout
// seconds and the client's grace and a second more, however the peer spaces its bytes; a stop gives the
// call up at once, so the rest of the change (the launch, the daily line) is still done.
class DatabaseChannel : public Channel {
public:
    explicit DatabaseChannel(ChannelContext context);
    ~DatabaseChannel() override;

    KnownSection section() const override;
    QString configure(const IniFile &ini, QStringList *warnings) override;
    bool active() const override { return !settings_.Protocol.isEmpty(); }
    void beforePoll() override;
    void answerChanged(const QString &answer) override;

    const DbConnectionSettings &settings() const { return settings_; }
    // The statement as it runs, the placeholder's quotes already gone.
    const QString &statement() const { return DbExecSQL; }
    bool connected() const { return DB && DB->connected(); }

    // Calls left behind whose threads still run that a new change does not add to: a peer that holds
    // every call must not gather threads without end.
    static constexpr int kMaxCallsLeftBehind = 4;

private:
    void WriteDatabase();
    static void DBAfterConnect(DbConnection &db, const QString &statement, const DbReporter &report);
    void closeConnection();

    DbConnectionSettings settings_;
    std::unique_ptr<DbCall> DB; // the call of the last change, until the next poll
    QString DbExecSQL;
    QString answer_; // what the statement's $IP$ stands for
};

} // namespace wanlog
