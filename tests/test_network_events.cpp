// The listener after its queue overflowed, against a stand-in for the kernel: a socket pair whose far end
// a thread of the test answers as rtnetlink does (a table asked for comes as a multi-part answer with the
// request's number), which can hold its tables back and can lose an announcement as a full queue does.
#include "net/network_events.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wanlog;

namespace {

constexpr int kLo = 1;
constexpr int kEth9 = 9;

// Messages as the kernel writes them: a header, the fixed part of the type, attributes.
class Message {
public:
    Message(quint16 type, quint16 flags, quint32 sequence, const void *fixed, size_t fixedSize) {
        bytes_.resize(NLMSG_SPACE(fixedSize));
        auto *header = reinterpret_cast<nlmsghdr *>(bytes_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = flags;
        header->nlmsg_seq = sequence;
        std::memcpy(NLMSG_DATA(header), fixed, fixedSize);
        setLength();
    }
    Message &attribute(quint16 type, const void *data, size_t size) {
        const size_t at = bytes_.size();
        bytes_.resize(at + RTA_SPACE(size));
        auto *attribute = reinterpret_cast<rtattr *>(bytes_.data() + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        setLength();
        return *this;
    }
    const std::vector<char> &bytes() const { return bytes_; }

private:
    void setLength() { reinterpret_cast<nlmsghdr *>(bytes_.data())->nlmsg_len = quint32(bytes_.size()); }
    std::vector<char> bytes_;
};

Message link(int index, const char *name, quint32 flags, quint32 sequence) {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    body.ifi_flags = IFF_UP | IFF_RUNNING;
    return Message(RTM_NEWLINK, quint16(flags), sequence, &body, sizeof body)
        .attribute(IFLA_IFNAME, name, std::strlen(name) + 1);
}

Message address(quint16 type, const char *text, quint32 flags, quint32 sequence) {
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    body.ifa_prefixlen = 24;
    body.ifa_index = kLo;
    in_addr bytes{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &bytes), 1);
    return Message(type, quint16(flags), sequence, &body, sizeof body)
        .attribute(IFA_LOCAL, &bytes, sizeof bytes);
}

// The kernel's side. Its tables: lo with the addresses given; the announcements the test makes.
class KernelStandIn {
public:
    KernelStandIn() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_) != 0)
            return;
        // The listener's end never blocks, as a netlink socket opened non-blocking does not.
        ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
        answering_ = std::thread([this] { answer(); });
    }
    ~KernelStandIn() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
            held_ = false;
        }
        changed_.notify_all();
        if (answering_.joinable())
            answering_.join();
        for (int fd : ends_)
            if (fd >= 0)
                ::close(fd);
    }
    KernelStandIn(const KernelStandIn &) = delete;
    KernelStandIn &operator=(const KernelStandIn &) = delete;

    bool valid() const { return answering_.joinable(); }

    // The listener's end, handed over as its channel; the stand-in outlives it.
    std::unique_ptr<NetlinkChannel> channel() {
        class End : public NetlinkChannel {
        public:
            explicit End(KernelStandIn &kernel) : kernel_(kernel) {}
            int descriptor() const override { return kernel_.ends_[0]; }
            ssize_t receive(char *buffer, size_t size) override {
                if (kernel_.overflowed_.exchange(false)) {
                    // The announcement that did not fit is gone; what the listener learns is that one was.
                    char lost[4096];
                    (void)!::recv(kernel_.ends_[0], lost, sizeof lost, 0);
                    errno = ENOBUFS;
                    return -1;
                }
                return ::recv(kernel_.ends_[0], buffer, size, 0);
            }
            bool send(const void *request, size_t size) override {
                return ::send(kernel_.ends_[0], request, size, MSG_NOSIGNAL) == ssize_t(size);
            }

        private:
            KernelStandIn &kernel_;
        };
        return std::make_unique<End>(*this);
    }

    void addAddress(const char *text) {
        const std::lock_guard lock(mutex_);
        addresses_.push_back(text);
    }
    // Tables asked for are answered only once release() is called.
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // The table of this kind (RTM_GETADDR, ...) is answered with an error.
    void refuse(int type) {
        const std::lock_guard lock(mutex_);
        refused_ = type;
    }
    int tablesAsked() const { return asked_.load(); }

    void announce(const Message &message) { write(message.bytes()); }
    // An announcement the queue had no room for.
    void loseAnnouncement(const Message &message) {
        overflowed_ = true;
        write(message.bytes());
    }

private:
    void write(const std::vector<char> &bytes) {
        EXPECT_EQ(::send(ends_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    void answer() {
        for (;;) {
            pollfd ready{ends_[1], POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                const std::lock_guard lock(mutex_);
                if (ending_)
                    return;
                continue;
            }
            alignas(nlmsghdr) char request[4096];
            if (::recv(ends_[1], request, sizeof request, 0) < ssize_t(sizeof(nlmsghdr)))
                return;
            const auto *header = reinterpret_cast<const nlmsghdr *>(request);
            ++asked_;
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !held_; });
            if (ending_)
                return;
            const quint32 sequence = header->nlmsg_seq;
            const int type = header->nlmsg_type;
            if (type == refused_) {
                nlmsgerr error{};
                error.error = -EPERM;
                write(Message(NLMSG_ERROR, 0, sequence, &error, sizeof error).bytes());
                continue;
            }
            if (type == RTM_GETLINK)
                write(link(kLo, "lo", NLM_F_MULTI, sequence).bytes());
            if (type == RTM_GETADDR)
                for (const char *text : addresses_)
                    write(address(RTM_NEWADDR, text, NLM_F_MULTI, sequence).bytes());
            const int done = 0;
            write(Message(NLMSG_DONE, NLM_F_MULTI, sequence, &done, sizeof done).bytes());
        }
    }

    int ends_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool ending_ = false;
    int refused_ = -1;
    std::vector<const char *> addresses_;
    std::atomic<int> asked_{0};
    std::atomic<bool> overflowed_{false};
    std::thread answering_;
};

} // namespace

// An overflow hides what changed: the state is read anew, one table after the other as the kernel sends
// them, while the loop goes on with its own work, and the whole lot is one change. Afterwards the state is
// the kernel's, the address the overflow hid among it.
TEST(NetworkEvents, AnOverflowIsReadAnewWithoutHoldingTheLoopAndIsOneChange) {
    const struct {
        const char *name;
        bool held;
        int refused;
        QStringList changes;
    } rows[] = {
        {"the tables come at once",
         false,
         -1,
         {"more changes than could be followed", "address 192.0.2.7 removed from lo", "link eth9 up"}},
        {"the tables are held back",
         true,
         -1,
         {"more changes than could be followed", "address 192.0.2.7 removed from lo", "link eth9 up"}},
        {"the addresses are refused",
         false,
         RTM_GETADDR,
         {"more changes than could be followed, and no list of them", "link eth9 up"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        KernelStandIn kernel;
        ASSERT_TRUE(kernel.valid());
        kernel.addAddress("192.0.2.1");
        NetworkEvents events;
        const NetworkEvents::Opened opened = events.open(kernel.channel());
        ASSERT_TRUE(opened.ok) << opened.error.toStdString();
        QStringList changes;
        QObject::connect(&events, &NetworkEvents::changed,
                         [&changes](const QString &reason) { changes.append(reason); });

        kernel.addAddress("192.0.2.7");
        if (row.held)
            kernel.hold();
        kernel.refuse(row.refused);
        const int asked = kernel.tablesAsked();
        kernel.loseAnnouncement(address(RTM_NEWADDR, "192.0.2.7", 0, 0));
        ASSERT_TRUE(test::waitFor([&] { return kernel.tablesAsked() > asked; }, 20000))
            << "no table was asked for after the overflow";
        if (row.held) {
            bool answered = false;
            QTimer::singleShot(0, [&answered] { answered = true; });
            ASSERT_TRUE(test::waitFor([&] { return answered; }, 20000));
            EXPECT_TRUE(changes.isEmpty())
                << "the loop waited for the tables: " << changes.join(" | ").toStdString();
            EXPECT_EQ(kernel.tablesAsked(), asked + 1) << "the next table before the first came";
            kernel.release();
        }
        ASSERT_TRUE(test::waitFor([&] { return !changes.isEmpty(); }, 20000))
            << "no change after the overflow";

        // The state is what the kernel listed: the hidden address is known, so its removal counts; a
        // new link comes last and shows that nothing else came in between.
        kernel.announce(address(RTM_DELADDR, "192.0.2.7", 0, 0));
        kernel.announce(link(kEth9, "eth9", 0, 0));
        ASSERT_TRUE(test::waitFor([&] { return changes.contains("link eth9 up"); }, 20000))
            << changes.join(" | ").toStdString();
        EXPECT_EQ(changes, row.changes);
    }
}
