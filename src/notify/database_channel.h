#pragma once

#include "notify/channel.h"
#include "notify/database.h"

namespace wanlog {

// The accepted protocol names in their canonical spelling; only the first may go without a host.
const QStringList &DbProtocols();

// "protocol:host:port:database" with the empty parts left out and risky parts quoted.
QString connectionSummary(const DbConnectionSettings &db);

// [DB]: the statement run with each changed answer, $IP$ standing for it as a hex literal. The connection is
// opened for the change and stays open until the next poll closes it.
class DatabaseChannel : public Channel {
public:
    explicit DatabaseChannel(ChannelContext context);

    KnownSection section() const override;
    QString configure(const IniFile &ini, bool sslAvailable, QStringList *warnings) override;
    bool active() const override { return !DB.settings.Protocol.isEmpty(); }
    void beforePoll() override;
    void answerChanged(const QString &answer) override;

    const DbConnectionSettings &settings() const { return DB.settings; }
    // The statement as it runs, the placeholder's quotes already gone.
    const QString &statement() const { return DbExecSQL; }
    bool connected() const { return DB.connected(); }

private:
    void WriteDatabase();
    void DBAfterConnect();

    DbConnection DB;
    QString DbExecSQL;
    QString answer_; // what the statement's $IP$ stands for
};

} // namespace wanlog
