#include "cli/journal.h"

#include "notify/dns/dns_channel.h"
#include "notify/health_channel.h"

#include <sys/stat.h>

namespace wanlog {

bool isJournalStream(int fd, const QByteArray &journalStream) {
    const int colon = journalStream.indexOf(':');
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = journalStream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = journalStream.mid(colon + 1).toULongLong(&inodeOk);
    struct stat st = {};
    if (!deviceOk || !inodeOk || ::fstat(fd, &st) != 0)
        return false;
    return qulonglong(st.st_dev) == device && qulonglong(st.st_ino) == inode;
}

QByteArray journalPrefix(int fd, LineLevel level) {
    // Read once: the streams of a process do not change hands while it runs.
    static const QByteArray stream = qgetenv("JOURNAL_STREAM");
    static const bool outIsJournal = isJournalStream(1, stream);
    static const bool errIsJournal = isJournalStream(2, stream);
    const bool journal = (fd == 1 && outIsJournal) || (fd == 2 && errIsJournal);
    if (!journal || level == LineLevel::Info)
        return {};
    return level == LineLevel::Warning ? QByteArrayLiteral("<4>") : QByteArrayLiteral("<3>");
}

LineLevel activityLineLevel(const QString &line) {
    if (line.startsWith(QLatin1String("E: ")) || line.startsWith(QLatin1String("Log: ")))
        return LineLevel::Error;
    // The watching itself goes on, but whoever relies on the ping is about to be alarmed.
    if (isPingFailedLine(line))
        return LineLevel::Warning;
    return dnsLineLevel(line);
}

} // namespace wanlog
