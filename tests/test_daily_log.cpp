#include "common/whole_file.h"
#include "core/daily_log.h"
#include "tests/support/fake_clock.h"

#include "tests/support/qt_print.h"
#include "tests/support/refused_writes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QTranslator>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wanlog;
using wanlog::test::FakeClock;

namespace {

class DailyLogFile : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QByteArray read(const QString &name) const {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    void write(const QString &name, const QByteArray &bytes) const {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir dir;
    FakeClock clock{QDateTime(QDate(2026, 12, 15), QTime(23, 59, 0))};
    DailyLog log{clock, dir.path()};
};

TEST_F(DailyLogFile, NewFileGetsOneCrLfLineWithoutBom) {
    log.addLine("15.12.26 23:59:00: 192.0.2.10");
    EXPECT_EQ(read("261215_Log.txt"), "15.12.26 23:59:00: 192.0.2.10\r\n");
}

TEST_F(DailyLogFile, ControlCharactersOfTheLineAreWrittenEscaped) {
    log.addLine(QString::fromUtf8("15.12.26 23:59:00: 1.2.3.4\x1b]0;owned\x07\tx\xC2\x9B"
                                  "2J"));
    EXPECT_EQ(read("261215_Log.txt"), "15.12.26 23:59:00: 1.2.3.4\\x1b]0;owned\\x07\tx\\x9b2J\r\n");
}

TEST_F(DailyLogFile, ExistingLfLinesAreRewrittenWithCrLf) {
    write("261215_Log.txt", "one\ntwo\rthree\r\n\nfour");
    log.addLine("five ä");
    EXPECT_EQ(read("261215_Log.txt"), "one\r\ntwo\r\nthree\r\n\r\nfour\r\nfive \xC3\xA4\r\n");
}

TEST_F(DailyLogFile, Utf16FileIsReadAndWrittenBackAsUtf8) {
    const QString text = QStringLiteral("Grüße\r\n1.2.3.4\r\n");
    QByteArray utf16("\xFF\xFE", 2);
    for (const QChar c : text) {
        utf16.append(char(c.unicode() & 0xFF));
        utf16.append(char(c.unicode() >> 8));
    }
    write("261215_Log.txt", utf16);
    log.addLine("5.6.7.8");
    EXPECT_EQ(read("261215_Log.txt"), "Gr\xC3\xBC\xC3\x9F"
                                      "e\r\n1.2.3.4\r\n5.6.7.8\r\n");
}

TEST_F(DailyLogFile, MidnightStartsTheNextDaysFile) {
    log.addLine("a");
    clock.set(QDateTime(QDate(2026, 12, 16), QTime(0, 0, 1)));
    log.addLine("b");
    EXPECT_EQ(read("261215_Log.txt"), "a\r\n");
    EXPECT_EQ(read("261216_Log.txt"), "b\r\n");
}

// The line is English, and so is its reason, also where Qt speaks German (the window program loads Qt's
// German texts): one language per line, and the system's own words for what went wrong.
TEST_F(DailyLogFile, UnreadableFileIsReportedInOneLanguage) {
    QTranslator german;
    const bool translated = german.load(QLocale(QLocale::German, QLocale::Germany), "qtbase", "_",
                                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                            QCoreApplication::installTranslator(&german);
    ASSERT_TRUE(QDir(dir.path()).mkdir("261215_Log.txt"));
    std::string message;
    try {
        log.addLine("x");
    } catch (const std::runtime_error &e) {
        message = e.what();
    }
    if (translated)
        QCoreApplication::removeTranslator(&german);
    EXPECT_EQ(message, ("Cannot open " + dir.filePath("261215_Log.txt") + ": Is a directory").toStdString());
}

// A write that stops before the line or part way through it (the size limit or the free space ends there)
// must still say why, and the day's file must stay as it was: no part of the line is left at its end.
enum class Obstacle { SizeLimit, FullDisk };
struct FailedWrite {
    const char *name;
    Obstacle obstacle;
    qsizetype earlierBytes; // the day's file before the line
    qsizetype room;         // bytes the line gets in before the obstacle; below 0: the file is past it
    int error;              // the reason the message must give
};

void PrintTo(const FailedWrite &row, std::ostream *out) {
    *out << row.name;
}

class DailyLogFailure : public testing::TestWithParam<FailedWrite> {};

constexpr qint64 kSmallDisk = 64 * 1024;

TEST_P(DailyLogFailure, KeepsTheEarlierLinesAndSaysWhy) {
    const FailedWrite &row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::optional<test::SmallFileSystem> disk;
    if (row.obstacle == Obstacle::FullDisk) {
        disk.emplace(dir.path(), kSmallDisk);
        if (!disk->mounted())
            GTEST_SKIP() << "no tmpfs can be mounted here: " << disk->error().toStdString();
    }
    const QString file = dir.filePath("261215_Log.txt");
    QByteArray before;
    for (int i = 0; before.size() < row.earlierBytes; ++i)
        before += "15.12.26 10:" + QByteArray::number(10 + i % 50) + ":00: 192.0.2." +
                  QByteArray::number(i % 250) + "\r\n";
    before.truncate(row.earlierBytes - 2);
    before += "\r\n";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(before), before.size());
    }

    FakeClock clock(QDateTime(QDate(2026, 12, 15), QTime(23, 59, 0)));
    const DailyLog log(clock, dir.path());
    std::optional<test::FileSizeLimit> limit;
    if (row.obstacle == Obstacle::SizeLimit)
        limit.emplace(rlim_t(row.earlierBytes + row.room));
    std::string message = "no error";
    try {
        log.addLine("15.12.26 23:59:00: 198.51.100.7");
    } catch (const std::runtime_error &e) {
        message = e.what();
    }
    limit.reset();

    EXPECT_EQ(QString::fromStdString(message),
              "Cannot write " + file + ": " + QString::fromUtf8(strerrordesc_np(row.error)));
    QFile after(file);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_TRUE(after.readAll() == before) << "the earlier lines are kept as they were";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"261215_Log.txt"})
        << "no stray temporary file";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DailyLogFailure,
    testing::Values(FailedWrite{"FileAlreadyPastTheSizeLimit", Obstacle::SizeLimit, 24, -8, EFBIG},
                    FailedWrite{"SizeLimitInsideTheLine", Obstacle::SizeLimit, 24, 10, EFBIG},
                    FailedWrite{"DiskFullBeforeTheLine", Obstacle::FullDisk, kSmallDisk, 0, ENOSPC},
                    FailedWrite{"FreeSpaceEndsInsideTheLine", Obstacle::FullDisk, kSmallDisk - 10, 10,
                                ENOSPC}),
    [](const testing::TestParamInfo<FailedWrite> &info) { return info.param.name; });

TEST(DailyLogName, DefaultsToWorkingFolder) {
    FakeClock clock(QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5)));
    EXPECT_EQ(DailyLog(clock).currentFileName(), "270102_Log.txt");
}

// Two writers of one folder, each with its own open descriptors, as two programs would have.
TEST_F(DailyLogFile, TwoWritersOfOneFileLoseNoLine) {
    constexpr int kLines = 60;
    const auto writer = [this](char name) {
        const DailyLog own(clock, dir.path());
        for (int i = 0; i < kLines; ++i)
            own.addLine(QStringLiteral("%1 %2").arg(name).arg(i));
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();
    const QList<QByteArray> lines = read("261215_Log.txt").split('\n');
    EXPECT_EQ(lines.size(), 2 * kLines + 1) << "every line and the final CR LF";
    for (const char *expected : {"a 0\r", "a 59\r", "b 0\r", "b 59\r"})
        EXPECT_TRUE(lines.contains(expected)) << expected;
}

TEST_F(DailyLogFile, FolderLockedTooLongFailsTheLineAndKeepsTheFile) {
    write("261215_Log.txt", "kept\r\n");
    const int held = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const DailyLog patient(clock, dir.path(), std::chrono::milliseconds(200));
    try {
        patient.addLine("lost");
        ADD_FAILURE() << "no error while another writer holds the folder";
    } catch (const std::runtime_error &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("Cannot lock " + dir.path())) << e.what();
    }
    ::close(held);
    EXPECT_EQ(read("261215_Log.txt"), "kept\r\n");
    patient.addLine("now");
    EXPECT_EQ(read("261215_Log.txt"), "kept\r\nnow\r\n");
}

// A folder that others may write (the service's, its [Run] program's) can hold anything under today's name.
// Only a regular file there is read and replaced; whatever else stands there, and whatever a link points
// to, stays as it was, and the line fails saying why.
TEST_F(DailyLogFile, OnlyARegularFileOfTheFolderIsReadOrReplaced) {
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString target = outside.filePath("shadow");
    const QString name = dir.filePath("261215_Log.txt");
    struct Row {
        const char *what;
        std::function<void()> plant;
        const char *reason;
    };
    const Row rows[] = {
        {"a link to a file elsewhere", [&] { ASSERT_TRUE(QFile::link(target, name)); },
         "it is a symbolic link, and only a regular file is written"},
        {"a link to nowhere", [&] { ASSERT_TRUE(QFile::link(outside.filePath("new"), name)); },
         "it is a symbolic link, and only a regular file is written"},
        {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(name).constData(), 0600), 0); },
         "it is a FIFO, not a regular file"},
        {"a folder", [&] { ASSERT_TRUE(QDir(dir.path()).mkdir("261215_Log.txt")); }, "Is a directory"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("root:secret\n");
        }
        struct stat before = {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &before), 0);
        row.plant();
        std::string message = "no error";
        try {
            log.addLine("15.12.26 23:59:00: 192.0.2.10");
        } catch (const std::runtime_error &e) {
            message = e.what();
        }
        EXPECT_EQ(message, ("Cannot open " + name + ": " + row.reason).toStdString());
        struct stat after = {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file elsewhere was replaced";
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "root:secret\n");
        EXPECT_FALSE(QFile::exists(outside.filePath("new"))) << "a file was made where the link points";
        EXPECT_EQ(
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"261215_Log.txt"})
            << "no stray temporary file";
        // Whatever stood there, the next line has a regular file again once it is gone.
        QFileInfo(name).isDir() ? QDir(name).removeRecursively() : QFile::remove(name);
    }
    log.addLine("now");
    EXPECT_EQ(read("261215_Log.txt"), "now\r\n");
}

// The replaced file keeps what its owner gave it: a day's file kept private stays private.
TEST_F(DailyLogFile, AReplacedFileKeepsItsMode) {
    write("261215_Log.txt", "one\r\n");
    ASSERT_TRUE(QFile::setPermissions(dir.filePath("261215_Log.txt"), QFile::ReadOwner | QFile::WriteOwner));
    log.addLine("two");
    EXPECT_EQ(read("261215_Log.txt"), "one\r\ntwo\r\n");
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("261215_Log.txt")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The working folder deleted under a running program: the line says so, not a reason that points nowhere.
TEST(DailyLogName, AWorkingFolderDeletedUnderTheProgramIsNamedAsTheCause) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString gone = dir.filePath("work");
    ASSERT_TRUE(QDir(dir.path()).mkdir("work"));
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(gone));
    ASSERT_TRUE(QDir(gone).removeRecursively());
    FakeClock clock(QDateTime(QDate(2026, 12, 17), QTime(1, 2, 3)));
    std::string message = "no error";
    try {
        DailyLog(clock).addLine("x");
    } catch (const std::runtime_error &e) {
        message = e.what();
    }
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_EQ(message, "Cannot create 261217_Log.txt: its folder has been deleted");
}

// Replacing alone, as when a link is planted between the read and the replace: the name is not taken over.
TEST(FileInFolderReplace, LeavesALinkOrAFifoWhereItStands) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int folder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), dir.filePath("link")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
    for (const char *name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        const WholeFileWrite written = FileInFolder(folder, name, name).replace("x\r\n");
        EXPECT_FALSE(written.ok);
        EXPECT_TRUE(written.error.startsWith(QStringLiteral("Cannot write %1: it is a").arg(name)))
            << written.error.toStdString();
    }
    EXPECT_TRUE(QFileInfo(dir.filePath("link")).isSymLink());
    EXPECT_FALSE(QFile::exists(dir.filePath("elsewhere")));
    struct stat st = {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir.filePath("fifo")).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::close(folder);
}

// The one replace of a whole file, by path, under each way of treating a link at the name and a mode: what
// stands at the name afterwards, what the link pointed to, the new file's mode, and nothing left beside it.
TEST(ReplaceWholeFile, EachWayWithALinkAndAMode) {
    using Link = WholeFileReplace::Link;
    const struct {
        const char *what;
        WholeFileReplace how;
        bool linked;        // a link stands at the name, to a file holding "old"
        bool ok;            // the replace succeeds
        bool linkStays;     // a link still stands at the name
        const char *target; // what the file the link pointed to holds afterwards
        unsigned mode;      // of the file holding the new bytes
    } rows[] = {
        {"a link refused", {.link = Link::Refuse}, true, false, true, "old", 0},
        {"a link replaced, never followed",
         {.link = Link::Replace, .mode = 0600, .keepMode = false},
         true,
         true,
         false,
         "old",
         0600},
        {"a link followed", {.link = Link::Follow}, true, true, true, "new", 0640},
        {"a file's mode kept", {}, false, true, false, nullptr, 0640},
        {"a file's mode set", {.mode = 0600, .keepMode = false}, false, true, false, nullptr, 0600},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("state");
        const QString target = dir.filePath("elsewhere");
        {
            QFile file(row.linked ? target : path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("old");
        }
        ASSERT_EQ(::chmod(QFile::encodeName(row.linked ? target : path).constData(), 0640), 0);
        if (row.linked) {
            ASSERT_TRUE(QFile::link(target, path));
        }
        const WholeFileWrite written = replaceWholeFile(path, "new", row.how);
        EXPECT_EQ(written.ok, row.ok) << written.error.toStdString();
        EXPECT_EQ(QFileInfo(path).isSymLink(), row.linkStays);
        if (row.target) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), row.target);
        }
        if (row.ok) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "new");
            struct stat st = {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, row.mode);
        } else {
            EXPECT_TRUE(written.error.startsWith("Cannot write " + path + ": it is a symbolic link"))
                << written.error.toStdString();
        }
        const QStringList expected = row.linked ? QStringList{"elsewhere", "state"} : QStringList{"state"};
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
                  expected);
    }
}

} // namespace

namespace {

// A line that could not be written waits, and goes into the file with the next one that can be written: in
// the order they came, each into the file of its own day. A failing streak is told once.
class Record : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QByteArray read(const QString &name) const {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    void at(int day, const char *time) {
        clock.set(QDateTime(QDate(2026, 12, day), QTime::fromString(time)));
    }

    QTemporaryDir dir;
    FakeClock clock{QDateTime(QDate(2026, 12, 15), QTime(23, 59, 0))};
};

// The disk is full, then frees up again: both lines that waited are written, in order, each with its own
// day's file and time, before the line that found room.
TEST_F(Record, AFullFolderThatFreesUpAgainGetsEveryLineInOrder) {
    test::SmallFileSystem disk(dir.path(), 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error().toStdString();
    {
        QFile filler(dir.filePath("filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size()) {
        }
    }
    DailyRecord record(clock, dir.path());
    const DailyRecord::Outcome first = record.add("15.12.26 23:59:00: 192.0.2.1");
    EXPECT_FALSE(first.written);
    EXPECT_TRUE(first.streakBegins);
    EXPECT_EQ(first.failure, "Cannot write " + dir.filePath("261215_Log.txt") + ": " +
                                 QString::fromUtf8(strerrordesc_np(ENOSPC)));
    at(16, "00:00:20");
    const DailyRecord::Outcome second = record.add("16.12.26 00:00:20: 192.0.2.2");
    EXPECT_FALSE(second.written);
    EXPECT_FALSE(second.streakBegins) << "the streak is told once";
    EXPECT_EQ(record.waiting(), 2);
    EXPECT_FALSE(QFile::exists(dir.filePath("261215_Log.txt"))) << "no empty file is left";

    ASSERT_TRUE(QFile::remove(dir.filePath("filler")));
    at(16, "00:05:00");
    const DailyRecord::Outcome third = record.add("16.12.26 00:05:00: 192.0.2.3");
    EXPECT_TRUE(third.written) << third.failure.toStdString();
    EXPECT_EQ(third.writtenLater, 2);
    EXPECT_EQ(record.waiting(), 0);
    EXPECT_EQ(read("261215_Log.txt"), "15.12.26 23:59:00: 192.0.2.1\r\n");
    EXPECT_EQ(read("261216_Log.txt"), "16.12.26 00:00:20: 192.0.2.2\r\n16.12.26 00:05:00: 192.0.2.3\r\n");

    // A new streak is told again.
    ASSERT_TRUE(QDir(dir.path()).mkdir("261217_Log.txt"));
    at(17, "08:00:00");
    EXPECT_TRUE(record.add("17.12.26 08:00:00: 192.0.2.4").streakBegins);
}

// Each obstacle a line meets: the line waits, and is written first once the obstacle is gone.
TEST_F(Record, EveryObstacleLetsTheLineWaitForTheNext) {
    const QString today = dir.filePath("261215_Log.txt");
    struct Row {
        const char *what;
        std::function<std::function<void()>()> obstacle; // sets it up; returns what takes it away
        const char *reasonStart;
    };
    const Row rows[] = {
        {"the folder locked by another program",
         [&] {
             const int held =
                 ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             EXPECT_EQ(::flock(held, LOCK_EX), 0);
             return std::function<void()>([held] { ::close(held); });
         },
         "Cannot lock "},
        {"a folder in the file's place",
         [&] {
             EXPECT_TRUE(QFile::rename(today, today + ".away"));
             EXPECT_TRUE(QDir(dir.path()).mkdir("261215_Log.txt"));
             return std::function<void()>([&] {
                 EXPECT_TRUE(QDir(dir.path()).rmdir("261215_Log.txt"));
                 EXPECT_TRUE(QFile::rename(today + ".away", today));
             });
         },
         "Cannot open "},
        {"a file-size limit the line would pass",
         [&] {
             auto limit = std::make_shared<test::FileSizeLimit>(QFileInfo(today).size() + 5);
             return std::function<void()>([limit]() mutable { limit.reset(); });
         },
         "Cannot write "},
    };
    DailyRecord record(clock, dir.path(), std::chrono::milliseconds(100));
    QByteArray expected;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString before = QStringLiteral("15.12.26 10:00:%1: 192.0.2.%1").arg(++n, 2, 10, QChar(u'0'));
        ASSERT_TRUE(record.add(before).written);
        expected += before.toUtf8() + "\r\n";
        std::function<void()> takeAway = row.obstacle();
        const QString waits = QStringLiteral("15.12.26 10:00:%1: 192.0.2.%1").arg(++n, 2, 10, QChar(u'0'));
        const DailyRecord::Outcome failed = record.add(waits);
        takeAway();
        EXPECT_FALSE(failed.written);
        EXPECT_TRUE(failed.failure.startsWith(row.reasonStart)) << failed.failure.toStdString();
        const QString next = QStringLiteral("15.12.26 10:00:%1: 192.0.2.%1").arg(++n, 2, 10, QChar(u'0'));
        const DailyRecord::Outcome written = record.add(next);
        EXPECT_TRUE(written.written) << written.failure.toStdString();
        EXPECT_EQ(written.writtenLater, 1);
        expected += waits.toUtf8() + "\r\n" + next.toUtf8() + "\r\n";
        EXPECT_EQ(read("261215_Log.txt"), expected);
    }
}

// At most a thousand lines wait; past that the oldest goes, which is told once per streak.
TEST_F(Record, TheLinesThatWaitAreBounded) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("261215_Log.txt"));
    DailyRecord record(clock, dir.path());
    const auto line = [](int i) {
        return QStringLiteral("15.12.26 10:00:00: 198.51.%1.%2").arg(i / 256).arg(i % 256);
    };
    int dropsTold = 0;
    for (int i = 1; i <= DailyRecord::kMaxWaiting + 5; ++i) {
        const DailyRecord::Outcome outcome = record.add(line(i));
        ASSERT_FALSE(outcome.written);
        dropsTold += outcome.firstDropped ? 1 : 0;
        if (i == DailyRecord::kMaxWaiting + 1) {
            EXPECT_TRUE(outcome.firstDropped) << "the first line past the bound";
        }
    }
    EXPECT_EQ(dropsTold, 1);
    EXPECT_EQ(record.waiting(), DailyRecord::kMaxWaiting);
    ASSERT_TRUE(QDir(dir.filePath("261215_Log.txt")).removeRecursively());
    const int last = DailyRecord::kMaxWaiting + 6;
    const DailyRecord::Outcome outcome = record.add(line(last));
    ASSERT_TRUE(outcome.written);
    EXPECT_EQ(outcome.writtenLater, DailyRecord::kMaxWaiting - 1);
    const QList<QByteArray> written = read("261215_Log.txt").split('\n');
    ASSERT_EQ(written.size(), DailyRecord::kMaxWaiting + 1) << "the bound's lines and the final CR LF";
    EXPECT_EQ(written.first(), line(last - DailyRecord::kMaxWaiting + 1).toUtf8() + '\r')
        << "the oldest went";
    EXPECT_EQ(written[DailyRecord::kMaxWaiting - 1], line(last).toUtf8() + '\r');
}

// The end of a run tries once more what waits; what still cannot be written is counted as lost.
TEST_F(Record, TheEndOfARunWritesWhatItCan) {
    for (const bool obstacleStays : {false, true}) {
        SCOPED_TRACE(obstacleStays ? "the obstacle stays" : "the obstacle is gone");
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir(folder.path()).mkdir("261215_Log.txt"));
        DailyRecord record(clock, folder.path());
        EXPECT_FALSE(record.add("a").written);
        EXPECT_FALSE(record.add("b").written);
        if (!obstacleStays) {
            ASSERT_TRUE(QDir(folder.filePath("261215_Log.txt")).removeRecursively());
        }
        const DailyRecord::Flushed flushed = record.flush(std::chrono::milliseconds(100));
        EXPECT_EQ(flushed.written, obstacleStays ? 0 : 2);
        EXPECT_EQ(flushed.lost, obstacleStays ? 2 : 0);
        if (!obstacleStays) {
            QFile f(folder.filePath("261215_Log.txt"));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), "a\r\nb\r\n");
        }
    }
}

// A counter of this process from /proc/self/status or /proc/self/io, in its unit; -1 when missing.
qint64 procValue(const char *file, const QByteArray &key) {
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}

// One line added to a day's file of 100 MB reads no more of it than its last bytes and holds no copy of it:
// the bytes this process reads and its peak of resident memory grow by far less than the file's size. (The
// file is sparse, so the test needs no 100 MB of disk; a reader of it would get every byte all the same.)
TEST_F(DailyLogFile, ALineCostsTheSameHoweverLongTheFileIs) {
    constexpr qint64 kFileBytes = 100 * 1024 * 1024;
    const QString name = dir.filePath("261215_Log.txt");
    {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray last = "15.12.26 23:58:00: 192.0.2.9\r\n";
        ASSERT_TRUE(f.resize(kFileBytes - last.size()));
        ASSERT_TRUE(f.seek(kFileBytes - last.size()));
        ASSERT_EQ(f.write(last), last.size());
    }
    // The peak of resident memory starts again from now (Linux 4.0 and later).
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    clear.close();
    const qint64 peakBefore = procValue("/proc/self/status", "VmHWM");
    const qint64 readBefore = procValue("/proc/self/io", "rchar");
    ASSERT_GE(readBefore, 0) << "/proc/self/io cannot be read";

    log.addLine("15.12.26 23:59:00: 192.0.2.10");

    const qint64 read = procValue("/proc/self/io", "rchar") - readBefore;
    EXPECT_LT(read, 1024 * 1024) << "bytes read for one line";
    if (peakReset) {
        const qint64 grown = procValue("/proc/self/status", "VmHWM") - peakBefore;
        EXPECT_LT(grown, 16 * 1024) << "kB of resident memory for one line";
    } else {
        ADD_FAILURE() << "the peak of resident memory cannot be reset here; only the bytes read were checked";
    }
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), kFileBytes + 31);
    ASSERT_TRUE(f.seek(kFileBytes - 30));
    EXPECT_EQ(f.readAll(), "15.12.26 23:58:00: 192.0.2.9\r\n15.12.26 23:59:00: 192.0.2.10\r\n");
}

} // namespace
