#include "cli/journal.h"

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

namespace {

bool isJournal(int fd) {
    // Read once: the streams of a process do not change hands while it runs.
    static const QByteArray stream = qgetenv("JOURNAL_STREAM");
    static const bool outIsJournal = isJournalStream(1, stream);
    static const bool errIsJournal = isJournalStream(2, stream);
    return (fd == 1 && outIsJournal) || (fd == 2 && errIsJournal);
}

QByteArray levelPrefix(LineLevel level) {
    switch (level) {
    case LineLevel::Warning:
        return QByteArrayLiteral("<4>");
    case LineLevel::Error:
        return QByteArrayLiteral("<3>");
    case LineLevel::Info:
        break;
    }
    return {};
}

} // namespace

QByteArray journalPrefix(int fd, LineLevel level) {
    return isJournal(fd) ? levelPrefix(level) : QByteArray();
}

QByteArray journalLines(int fd, LineLevel level, const QByteArray &text) {
    return streamLines(isJournal(fd), level, text);
}

QByteArray streamLines(bool journal, LineLevel level, const QByteArray &text) {
    const QByteArray prefix = journal ? levelPrefix(level) : QByteArray();
    QByteArray out;
    out.reserve(text.size() + 8);
    qsizetype start = 0;
    for (;;) {
        qsizetype end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;
        const QByteArrayView line(text.constData() + start, end - start);
        if (!prefix.isEmpty())
            out += prefix;
        else if (journal && line.startsWith('<'))
            out += QByteArrayLiteral("<6>");
        out += line;
        out += '\n';
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n')
            ++end;
        start = end + 1;
        // The text's last line feed ends its last line; it begins no empty one.
        if (start >= text.size())
            break;
    }
    return out;
}

} // namespace wanlog
