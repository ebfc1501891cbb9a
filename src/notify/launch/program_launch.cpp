#include "notify/launch/program_launch.h"

#include "common/text_util.h"
#include "common/worker.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace wanlog {

namespace {

bool isSeparator(QChar c) {
    return isLowCharacter(c) || c == QLatin1Char(',');
}

void skipBlanks(const QString &text, qsizetype &pos) {
    while (pos < text.size() && isLowCharacter(text[pos]))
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
        // The child should start clean: a signal this process ignores (the programs ignore SIGPIPE and
        // SIGXFSZ) or blocks in the calling thread would otherwise carry over into the user's program.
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

// Owns the posix_spawn file actions so every exit path destroys them.
class SpawnFileActions {
public:
    SpawnFileActions() {
        posix_spawn_file_actions_init(&actions_);
        // The user's program gets standard input, output and error and nothing else: a library that left a
        // socket without close-on-exec (a database session, a broker connection) would otherwise hand the
        // program a logged-in connection of ours.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions &) = delete;
    SpawnFileActions &operator=(const SpawnFileActions &) = delete;

    const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The service manager's notify socket and watchdog are this process's own: a program that used them would
// speak for the service (systemd refuses it under NotifyAccess=main, with a warning each time). Everything
// else of the environment is handed on.
bool forTheServiceOnly(const char *entry) {
    for (const char *name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="})
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return true;
    return false;
}

std::vector<char *> launchEnvironment() {
    std::vector<char *> env;
    for (char **entry = environ; entry && *entry; ++entry)
        if (!forTheServiceOnly(*entry))
            env.push_back(*entry);
    env.push_back(nullptr);
    return env;
}

int openPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

constexpr std::chrono::milliseconds kRetryAfterRefusedPoll{100};

// One thread for every child: it waits on a pidfd per child, so a program that never ends costs a
// descriptor, not a thread. It waits for exactly these pids, so children started elsewhere in the
// process are left to their owners. Created on the first launch and kept until the process ends.
class ChildReaper {
public:
    static ChildReaper &instance() {
        // Never destroyed: the thread may still wait when static objects are torn down at exit.
        static ChildReaper *reaper = new ChildReaper;
        return *reaper;
    }

    // False when the child could not be handed over (no pidfd, no thread).
    bool watch(pid_t pid, ChildExitHandler onExit) {
        const int fd = openPidFd(pid);
        if (fd < 0)
            return false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!started_ && !start()) {
                ::close(fd);
                return false;
            }
            added_.push_back({pid, fd, std::move(onExit)});
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
        return true;
    }

    std::size_t waiting() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    struct Child {
        pid_t pid;
        int fd;
        ChildExitHandler onExit;
    };

    bool start() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0)
            return false;
        try {
            // Kept with the reaper, which is never destroyed, so it is never left behind: a program
            // launched may outlive every stop, and the reaper waits for it as long as this process runs.
            worker_ = std::make_unique<Worker>("wanlog-reaper", [this](const Worker::Control &) { run(); });
        } catch (const std::system_error &) {
            ::close(wake_);
            wake_ = -1;
            return false;
        }
        started_ = true;
        return true;
    }

    void run() {
        std::vector<Child> children;
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            for (const Child &child : children)
                fds.push_back(pollfd{child.fd, POLLIN, 0});
            const int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // poll() refuses a set larger than the descriptor limit (lowered after the children were
            // watched) or when memory is short; then every child is asked directly, at a pace that leaves
            // the processor to others, until the set is taken again.
            const bool polled = ready >= 0;
            if (!polled)
                std::this_thread::sleep_for(kRetryAfterRefusedPoll);
            if (!polled || (fds[0].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
                const std::lock_guard<std::mutex> lock(mutex_);
                children.insert(children.end(), added_.begin(), added_.end());
                added_.clear();
            }
            std::vector<Child> running;
            for (std::size_t i = 0; i < children.size(); ++i) {
                Child &child = children[i];
                const bool ended = !polled || (i + 1 < fds.size() && fds[i + 1].fd == child.fd &&
                                               (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)));
                int status = 0;
                const pid_t reaped = ended ? ::waitpid(child.pid, &status, WNOHANG) : 0;
                if (reaped != 0) {
                    ::close(child.fd);
                    // No lock is held here, so a handler may take its own without ever waiting on ours.
                    if (reaped == child.pid && child.onExit)
                        child.onExit(child.pid, status);
                    continue;
                }
                running.push_back(std::move(child));
            }
            children.swap(running);
            const std::lock_guard<std::mutex> lock(mutex_);
            waiting_ = children.size() + added_.size();
        }
    }

    std::mutex mutex_;
    bool started_ = false;
    int wake_ = -1;
    std::unique_ptr<Worker> worker_;
    std::vector<Child> added_;
    std::size_t waiting_ = 0;
};

// The last resort when no pidfd can be had (a kernel before 5.3): a thread that waits for this one child.
void reapOnOwnThread(pid_t pid, ChildExitHandler onExit) {
    // Kept, never destroyed, as the shared reaper is: a worker destroyed while its child runs on would
    // count as left behind, and the end of this process does not wait for a launched program.
    static auto *mutex = new std::mutex;
    static auto *reapers = new std::vector<std::unique_ptr<Worker>>;
    try {
        auto reaper = std::make_unique<Worker>(
            "wanlog-reaper", [pid, onExit = std::move(onExit)](const Worker::Control &) {
                int status = 0;
                pid_t reaped = -1;
                while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
                }
                if (reaped == pid && onExit)
                    onExit(pid, status);
            });
        const std::lock_guard lock(*mutex);
        std::erase_if(*reapers, [](const std::unique_ptr<Worker> &worker) { return worker->finished(); });
        reapers->push_back(std::move(reaper));
    } catch (const std::system_error &) {
        // The program is already running, so reporting a launch failure would be wrong; without a
        // thread the only cost is one zombie until this process ends.
    }
}

void reapInBackground(pid_t pid, ChildExitHandler onExit) {
    // watch() only takes the handler when it takes the child, so a copy is kept for the fallback.
    if (!ChildReaper::instance().watch(pid, onExit))
        reapOnOwnThread(pid, std::move(onExit));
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

pid_t launchProgram(const QString &program, const QStringList &arguments, ChildExitHandler onExit) {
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
    SpawnFileActions fileActions;
    pid_t pid = 0;
    // posix_spawnp searches PATH for a bare name and takes a name containing "/" as is; glibc reports a
    // failed exec through the return value and has already reaped that child.
    std::vector<char *> env = launchEnvironment();
    const int error =
        posix_spawnp(&pid, argv[0], fileActions.get(), attributes.get(), argv.data(), env.data());
    if (error != 0) {
        // Concatenated rather than QString::arg, which would also expand "%1" found inside the arguments.
        const QString message = QStringLiteral("Failed to execute ") + quotedCommandLine(program, arguments) +
                                QStringLiteral(" : ") + QString::number(error);
        throw LaunchError(message.toStdString(), error);
    }
    reapInBackground(pid, std::move(onExit));
    return pid;
}

QString describeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return QStringLiteral("exited with status %1").arg(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int signal = WTERMSIG(waitStatus);
        // strsignal() follows LC_MESSAGES; sigdescr_np() is the C library's own English text, as the
        // rest of the line is.
        const char *name = ::sigdescr_np(signal);
        if (!name && signal >= SIGRTMIN && signal <= SIGRTMAX)
            return QStringLiteral("was ended by signal %1 (Real-time signal %2)")
                .arg(signal)
                .arg(signal - SIGRTMIN);
        if (!name)
            return QStringLiteral("was ended by signal %1").arg(signal);
        return QStringLiteral("was ended by signal %1 (%2)").arg(signal).arg(QString::fromUtf8(name));
    }
    return QStringLiteral("ended with wait status %1").arg(waitStatus);
}

std::size_t childrenWaitedFor() {
    return ChildReaper::instance().waiting();
}

} // namespace wanlog
