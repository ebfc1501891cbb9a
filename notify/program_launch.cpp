#include "notify/program_launch.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <vector>

extern char **environ;

namespace wanlog {

namespace {

bool isBlank(QChar c) {
    return c.unicode() <= 32;
}

bool isSeparator(QChar c) {
    return isBlank(c) || c == QLatin1Char(',');
}

void skipBlanks(const QString &text, qsizetype &pos) {
    while (pos < text.size() && isBlank(text[pos]))
        ++pos;
}

// Reads one item starting at pos, which points at its first character (never a separator).
QString readItem(const QString &text, qsizetype &pos) {
    const QChar quote = QLatin1Char('"');
    QString item;
    if (text[pos] == quote) {
        ++pos;
        while (pos < text.size()) {
            if (text[pos] == quote) {
                if (pos + 1 < text.size() && text[pos + 1] == quote) {
                    item += quote;
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            item += text[pos++];
        }
    }
    // Text glued to a closing quote belongs to the same item, as a user writing "a b"c means one word;
    // quotes met here are ordinary characters.
    while (pos < text.size() && !isSeparator(text[pos]))
        item += text[pos++];
    return item;
}

// Backslashes only escape when they run into a double quote, so only those runs are doubled.
QString quotePart(const QString &part) {
    const bool needsQuotes = part.isEmpty() || part.contains(QLatin1Char(' ')) ||
                             part.contains(QLatin1Char('\t')) || part.contains(QLatin1Char('"'));
    if (!needsQuotes)
        return part;

    QString out = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : part) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
            out += c;
        } else {
            out += QString(backslashes, QLatin1Char('\\'));
            out += c;
        }
        backslashes = 0;
    }
    out += QString(backslashes * 2, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}

// Owns the posix_spawn attribute object so every exit path destroys it.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attr_);
        // The child should start clean: a signal this process ignores (curl and Qt ignore SIGPIPE) or
        // blocks in the calling thread would otherwise carry over into the user's program.
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr_, &all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;

    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Waits for exactly this pid, so children started elsewhere in the process are left to their owners.
void reapInBackground(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error &) {
        // The program is already running, so reporting a launch failure would be wrong; without a
        // thread the only cost is one zombie until this process ends.
    }
}

} // namespace

QStringList splitRunParam(const QString &param) {
    QStringList items;
    qsizetype pos = 0;
    skipBlanks(param, pos);
    if (pos == param.size())
        return items;

    for (;;) {
        // Reaching the end or another comma here means a comma was followed by nothing.
        if (pos == param.size()) {
            items.append(QString());
            break;
        }
        if (param[pos] == QLatin1Char(',')) {
            items.append(QString());
        } else {
            items.append(readItem(param, pos));
            skipBlanks(param, pos);
            if (pos == param.size())
                break;
            if (param[pos] != QLatin1Char(','))
                continue;
        }
        // Blanks on both sides of a comma belong to that one separator.
        ++pos;
        skipBlanks(param, pos);
    }
    return items;
}

QStringList substituteAddress(const QStringList &arguments, const QString &address) {
    QStringList result;
    result.reserve(arguments.size());
    for (const QString &argument : arguments) {
        QString replaced = argument;
        replaced.replace(QStringLiteral("$IP$"), address, Qt::CaseSensitive);
        result.append(replaced);
    }
    return result;
}

QString quotedCommandLine(const QString &program, const QStringList &arguments) {
    QString line = quotePart(program);
    for (const QString &argument : arguments) {
        line += QLatin1Char(' ');
        line += quotePart(argument);
    }
    return line;
}

void launchProgram(const QString &program, const QStringList &arguments) {
    std::vector<QByteArray> encoded;
    encoded.reserve(arguments.size() + 1);
    encoded.push_back(program.toUtf8());
    for (const QString &argument : arguments)
        encoded.push_back(argument.toUtf8());

    std::vector<char *> argv;
    argv.reserve(encoded.size() + 1);
    for (QByteArray &bytes : encoded)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    pid_t pid = 0;
    // posix_spawnp searches PATH for a bare name and takes a name containing "/" as is; glibc reports a
    // failed exec through the return value and has already reaped that child.
    const int error = posix_spawnp(&pid, argv[0], nullptr, attributes.get(), argv.data(), environ);
    if (error != 0) {
        // Concatenated rather than QString::arg, which would also expand "%1" found inside the arguments.
        const QString message = QStringLiteral("Failed to execute ") + quotedCommandLine(program, arguments) +
                                QStringLiteral(" : ") + QString::number(error);
        throw LaunchError(message.toStdString());
    }
    reapInBackground(pid);
}

} // namespace wanlog
