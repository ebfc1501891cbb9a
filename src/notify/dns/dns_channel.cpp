#include "notify/dns/dns_channel.h"

#include "common/clock.h"
#include "common/ini_file.h"
#include "common/text_util.h"
#include "notify/dns/cloudflare.h"
#include "notify/dns/dyndns2.h"
#include "notify/dns/rfc2136.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

#include <algorithm>
#include <exception>
#include <mutex>

namespace wanlog {

using std::chrono::milliseconds;

namespace {

QString translated(const char *text) {
    return QCoreApplication::translate("DnsChannel", text);
}

const char *const kConfirmedLine = QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 zeigt auf %2.");
const char *const kRecoveredLine =
    QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 zeigt auf %2 (nach %3 Versuchen).");
const char *const kRetryLine = QT_TRANSLATE_NOOP(
    "DnsChannel", "DNS: %1 nicht auf %2 gesetzt (%3); neuer Versuch in %4 s, bis der Server es bestätigt.");
const char *const kOnceFailedLine = QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 nicht auf %2 gesetzt (%3).");
const char *const kFinalLine = QT_TRANSLATE_NOOP(
    "DnsChannel",
    "DNS: %1 endgültig nicht gesetzt (%2); kein neuer Versuch, bis sich die Einstellungen ändern.");
const char *const kNoAddressLine =
    QT_TRANSLATE_NOOP("DnsChannel", "DNS: Die Antwort '%1' ist keine Adresse; kein Name wird geändert.");
const char *const kStateLine = QT_TRANSLATE_NOOP("DnsChannel", "DNS: Zustandsdatei: %1");
// The read-back's lines.
const char *const kCheckedByOneLine =
    QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 vom Nameserver bestätigt, %2 s nach der Änderung.");
const char *const kCheckedLine =
    QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 von %2 Nameservern bestätigt, %3 s nach der Änderung.");
const char *const kResendLine = QT_TRANSLATE_NOOP(
    "DnsChannel", "DNS: %1 nach %2 s noch nicht auf %3: %4; die Änderung wird erneut gesendet.");
const char *const kNotTakenLine =
    QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 übernimmt die Änderung auf %2 nicht: %3.");
const char *const kUnansweredLine =
    QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 nicht von jedem Nameserver bestätigt: %2.");
const char *const kDriftedLine =
    QT_TRANSLATE_NOOP("DnsChannel", "DNS: %1 antwortete %2 statt %3; erneut gesetzt");
const char *const kNotFoundLine = QT_TRANSLATE_NOOP(
    "DnsChannel",
    "DNS: Die Nameserver von %1 sind nicht zu finden (%2); der Eintrag wird nicht nachgeprüft.");
const char *const kAnswersPart = QT_TRANSLATE_NOOP("DnsChannel", "%1 antwortet %2");
const char *const kSilentPart = QT_TRANSLATE_NOOP("DnsChannel", "%1 antwortet nicht (%2)");

QString oneLine(const QString &text) {
    return escapeControls(text.simplified()).left(300);
}

// "ns2.example.net antwortet 203.0.113.4, ns3.example.net antwortet nicht (…)", for the read-back's lines.
QString answersText(const QList<DnsServerReadBack> &answers) {
    QStringList parts;
    for (const DnsServerReadBack &answer : answers)
        parts.append(
            answer.answer.answered
                ? translated(kAnswersPart).arg(answer.server, oneLine(dnsReadBackText(answer.answer)))
                : translated(kSilentPart).arg(answer.server, oneLine(dnsReadBackText(answer.answer))));
    return parts.join(QStringLiteral(", "));
}

// The same in English, for the status line.
QString answersLine(const QList<DnsServerReadBack> &answers) {
    QStringList parts;
    for (const DnsServerReadBack &answer : answers)
        parts.append(
            QStringLiteral("%1 %2 %3")
                .arg(answer.server,
                     answer.answer.answered ? QStringLiteral("answers") : QStringLiteral("gives no answer:"),
                     oneLine(dnsReadBackText(answer.answer))));
    return parts.join(QStringLiteral(", "));
}

std::unique_ptr<DnsUpdater> protocolUpdater(const DnsUpdateSettings &settings, const std::atomic<bool> *stop,
                                            milliseconds limit, const ChannelContext &context) {
    const long seconds = long(std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
    if (settings.protocol == DnsProtocol::Cloudflare) {
        // The limit holds for the whole try, however many requests finding the zone and the record take.
        return std::make_unique<CloudflareUpdater>(
            CloudflareOptions{.server = settings.server,
                              .token = settings.token,
                              .zone = settings.zone,
                              .ttl = settings.ttl,
                              .limit = limit,
                              .http = HttpClientOptions{.tlsAvailable = context.tlsAvailable,
                                                        .caFile = context.caFile,
                                                        .connectTimeoutSeconds = seconds,
                                                        .receiveTimeoutSeconds = seconds,
                                                        .totalTimeoutSeconds = seconds,
                                                        .maxBodyBytes = 256 * 1024,
                                                        .cancel = stop}});
    }
    if (settings.protocol == DnsProtocol::Dyndns2) {
        return std::make_unique<Dyndns2Updater>(
            Dyndns2Options{.server = settings.server,
                           .user = settings.user,
                           .password = settings.password,
                           .http = HttpClientOptions{.tlsAvailable = context.tlsAvailable,
                                                     .caFile = context.caFile,
                                                     .connectTimeoutSeconds = seconds,
                                                     .receiveTimeoutSeconds = seconds,
                                                     .totalTimeoutSeconds = seconds,
                                                     .maxBodyBytes = 64 * 1024,
                                                     .cancel = stop}});
    }
    return std::make_unique<Rfc2136Updater>(Rfc2136Options{
        .server = settings.server, .key = settings.key, .ttl = settings.ttl, .limit = limit, .stop = stop});
}

} // namespace

// Where a try's outcome goes: to the channel while it exists, nowhere once it is gone. The try's thread may
// outlive the channel (left behind at a stop); it then finds no owner and drops what it brought.
struct DnsChannel::Mailbox {
    std::mutex mutex;
    DnsChannel *owner = nullptr;

    void post(const QString &name, const QString &address, const DnsUpdateOutcome &outcome,
              milliseconds took) {
        const std::lock_guard lock(mutex);
        if (!owner)
            return;
        // Queued to the channel's own thread: a channel destroyed before it runs takes the call with it.
        DnsChannel *channel = owner;
        QMetaObject::invokeMethod(
            channel,
            [channel, name, address, outcome, took] { channel->tryDone(name, address, outcome, took); },
            Qt::QueuedConnection);
    }
    // Any other end of the worker's work, handed to the channel on its own thread.
    void deliver(std::function<void(DnsChannel *)> call) {
        const std::lock_guard lock(mutex);
        if (!owner)
            return;
        DnsChannel *channel = owner;
        QMetaObject::invokeMethod(
            channel, [channel, call = std::move(call)] { call(channel); }, Qt::QueuedConnection);
    }
};

DnsChannel::DnsChannel(ChannelContext context, DnsChannelOptions options)
    : Channel(std::move(context)), options_(std::move(options)),
      time_(options_.time ? *options_.time : MonotonicSource::system()), policy_(time_),
      stop_(std::make_shared<std::atomic<bool>>(false)), mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->owner = this;
    wake_.setSingleShot(true);
    connect(&wake_, &QTimer::timeout, this, [this] { schedule(); });
}

DnsChannel::~DnsChannel() {
    {
        const std::lock_guard lock(mailbox_->mutex);
        mailbox_->owner = nullptr;
    }
    // A try sees the stop within a tenth of a second (RFC 2136) or a second (HTTP); what the servers
    // confirmed so far is in the state file already.
    if (worker_)
        worker_->stop(Deadline::in(std::chrono::milliseconds(1500)));
}

QString DnsChannel::configure(const IniFile &ini, QStringList *warnings) {
    settings_ = readDnsUpdateSettings(ini, warnings);
    if (!settings_)
        return {};
    fingerprint_ = dnsSettingsFingerprint(*settings_);
    // A single run waits for the read-back within its limit and sends nothing again; its exit status says
    // what the name servers answered.
    readBack_ = std::make_unique<DnsReadBackPolicy>(
        DnsReadBackPolicy::Timing{settings_->checkWait,
                                  context().singlePoll ? std::chrono::seconds(0) : settings_->checkInterval,
                                  context().singlePoll ? 0 : kDnsResends},
        time_);
    const QString folder = context().stateFolder.isEmpty() ? QDir::currentPath() : context().stateFolder;
    statePath_ = QDir(folder).filePath(QLatin1String(kDnsStateFileName));
    const DnsUpdateSettings &settings = *settings_;
    if (options_.makeUpdater)
        updater_ = options_.makeUpdater(settings, stop_.get());
    else
        updater_ = protocolUpdater(settings, stop_.get(), options_.tryLimit, context());
    return dnsUpdateReport(settings);
}

void DnsChannel::loadState() {
    if (std::exchange(stateLoaded_, true))
        return;
    try {
        state_ = DnsUpdateState::load(statePath_);
    } catch (const std::exception &e) {
        state_ = {};
        stateProblemSaid_ = true;
        appendLine(translated(kStateLine).arg(QString::fromUtf8(e.what())), LineLevel::Warning);
    }
    for (const QString &name : settings_->names) {
        if (state_.failed(name, fingerprint_))
            policy_.setFinal(name);
        // Before any try: the updater is the try's only while one runs.
        if (const std::optional<QString> memo = state_.memo(name, fingerprint_))
            updater_->recall(name, *memo);
    }
}

void DnsChannel::saveState() {
    try {
        state_.save(statePath_);
    } catch (const std::exception &e) {
        // Said once: the names are still kept right while this run lasts; only a restart forgets them.
        if (!std::exchange(stateProblemSaid_, true))
            appendLine(translated(kStateLine).arg(QString::fromUtf8(e.what())), LineLevel::Warning);
    }
}

void DnsChannel::pollDone(bool answered, const QString &firstLine) noexcept {
    if (!active() || !answered || firstLine.isEmpty())
        return;
    // A reload's channel hears no change (the last answer stays), and a launch that failed ends the change
    // before this channel: the poll's end catches both.
    try {
        take(firstLine);
    } catch (...) {
    }
}

void DnsChannel::take(const QString &address) {
    if (!active() || address == address_)
        return;
    address_ = address;
    loadState();
    if (addressFamily(address) == IpFamily::Any) {
        if (notAddress_ != address)
            appendLine(translated(kNoAddressLine).arg(oneLine(address)), LineLevel::Warning);
        notAddress_ = address;
        statusChanged();
        return;
    }
    notAddress_.clear();
    for (const QString &name : settings_->names) {
        if (policy_.phase(name) == DnsRetryPolicy::Phase::Final)
            continue;
        if (state_.confirmed(name, fingerprint_) == address) {
            trace(QStringLiteral("DNS: %1 is known to hold %2; nothing is sent").arg(name, address));
            policy_.holds(name, address);
            // Whether Cloudflare's proxy stands in front of a record its API says only at an update.
            if (settings_->protocol == DnsProtocol::Cloudflare) {
                readBack_->forget(name);
                unchecked_.insert(name);
            } else {
                startCheck(name, address, true);
            }
            continue;
        }
        policy_.want(name, address);
        failingSaid_.remove(name);
        triedThisRun_.remove(name);
    }
    schedule();
    statusChanged();
}

void DnsChannel::networkChanged() {
    if (!active())
        return;
    policy_.networkChanged();
    schedule();
}

QStringList DnsChannel::dueNow() const {
    QStringList due = policy_.due();
    if (context().singlePoll)
        due.removeIf([this](const QString &name) { return triedThisRun_.contains(name); });
    return due;
}

void DnsChannel::schedule() {
    if (worker_)
        return; // its end schedules again
    const QStringList due = dueNow();
    if (!due.isEmpty()) {
        wake_.stop();
        startTry(due.first());
        return;
    }
    // Updates first: a read-back waits for no update, and an update for no read-back.
    if (!toFind_.isEmpty()) {
        wake_.stop();
        startFind(toFind_.firstKey());
        return;
    }
    if (readBack_) {
        const QList<DnsReadBackPolicy::Round> rounds = readBack_->due();
        if (!rounds.isEmpty()) {
            wake_.stop();
            startRound(rounds.first());
            return;
        }
    }
    // A single run retries nothing, but waits for the read-back's rounds. Never stands for nothing pending.
    MonotonicClock::time_point next = MonotonicClock::time_point::max();
    if (!context().singlePoll)
        next = policy_.nextWakeUp().value_or(next);
    if (readBack_)
        next = std::min(next, readBack_->nextWakeUp().value_or(next));
    if (next == MonotonicClock::time_point::max()) {
        // Nothing pending, so no timer: an idle run makes no wakeup of its own but the read-back's check
        // once an interval.
        wake_.stop();
        if (context().singlePoll && context().workDone)
            context().workDone();
        return;
    }
    const auto wait = std::chrono::ceil<milliseconds>(next - time_.now());
    wake_.start(int(std::clamp<qint64>(wait.count(), 0, 24 * 3600 * 1000)));
}

bool DnsChannel::runOnWorker(std::function<void()> work) {
    stop_->store(false);
    try {
        worker_ = std::make_unique<Worker>(
            "wanlog-dns", [work = std::move(work)](const Worker::Control &) { work(); },
            Worker::Options{.onStop = [stop = stop_] { stop->store(true); }});
    } catch (const std::exception &) {
        worker_.reset();
        return false;
    }
    return true;
}

void DnsChannel::startCheck(const QString &name, const QString &address, bool atStart) {
    if (!readBack_)
        return;
    if (atStart)
        checkAtStart_.insert(name);
    else
        checkAtStart_.remove(name);
    found_.remove(name);
    notFound_.remove(name);
    unchecked_.remove(name);
    if (!settings_->checkServers.isEmpty() || servers_.contains(name)) {
        QStringList names;
        for (const DnsNameServer &server : serversOf(name))
            names.append(server.name);
        readBack_->updated(name, address, names);
        return;
    }
    toFind_.insert(name, address);
}

std::vector<DnsNameServer> DnsChannel::serversOf(const QString &name) const {
    if (!settings_->checkServers.isEmpty()) {
        std::vector<DnsNameServer> servers;
        for (const QString &server : settings_->checkServers)
            servers.push_back(DnsNameServer{server, {}});
        return servers;
    }
    return servers_.value(name);
}

void DnsChannel::startFind(const QString &name) {
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    // Shared, so a round left behind at a stop still has its flag.
    std::shared_ptr<std::atomic<bool>> stop = stop_;
    const milliseconds limit = options_.findLimit;
    const QStringList resolvers = options_.resolvers;
    const bool started = runOnWorker([mailbox, name, stop, limit, resolvers] {
        const DnsNameServersFound found = authoritativeServers(name, limit, stop.get(), resolvers);
        mailbox->deliver([name, found](DnsChannel *channel) { channel->findDone(name, found); });
    });
    if (!started) {
        DnsNameServersFound none;
        none.error = QStringLiteral("no thread to ask on");
        QMetaObject::invokeMethod(
            this, [this, name, none] { findDone(name, none); }, Qt::QueuedConnection);
        return;
    }
    statusChanged();
}

void DnsChannel::findDone(const QString &name, const DnsNameServersFound &found) {
    worker_.reset();
    const QString address = toFind_.take(name);
    QStringList named;
    for (const DnsNameServer &server : found.servers)
        named.append(server.name + QStringLiteral(" (") + server.addresses.join(QStringLiteral(", ")) + u')');
    trace(QStringLiteral("DNS: name servers of %1: %2, %3 ms")
              .arg(name, found.servers.empty()
                             ? QStringLiteral("none (") + oneLine(found.error) + u')'
                             : QStringLiteral("zone %1: %2").arg(found.zone, named.join(", ")))
              .arg(found.took.count()));
    // Given up at the stop: nothing to say; the next run finds them.
    if (!found.stopped && !address.isEmpty()) {
        if (found.servers.empty()) {
            if (notFound_.value(name) != found.error)
                appendLine(translated(kNotFoundLine).arg(name, oneLine(found.error)), LineLevel::Warning);
            notFound_.insert(name, found.error);
        } else {
            servers_.insert(name, found.servers);
            // The address the name should hold still: a newer change has its own check coming.
            if (address == address_)
                startCheck(name, address, checkAtStart_.contains(name));
        }
    }
    schedule();
    statusChanged();
}

void DnsChannel::startRound(const DnsReadBackPolicy::Round &round) {
    std::vector<DnsNameServer> asked;
    const std::vector<DnsNameServer> all = serversOf(round.name);
    for (const QString &server : round.servers) {
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const DnsNameServer &s) { return s.name == server; });
        asked.push_back(it != all.end() ? *it : DnsNameServer{server, {}});
    }
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    // Shared, so a round left behind at a stop still has its flag.
    std::shared_ptr<std::atomic<bool>> stop = stop_;
    const milliseconds limit = options_.queryLimit;
    const bool started = runOnWorker([mailbox, round, asked, stop, limit] {
        QList<DnsServerReadBack> answers;
        for (const DnsNameServer &server : asked) {
            if (stop->load())
                break;
            answers.append({server.name, queryAddresses(server, round.name, round.type, limit, stop.get())});
        }
        mailbox->deliver([round, answers](DnsChannel *channel) { channel->roundDone(round, answers); });
    });
    if (!started) {
        // No thread to be had: the round counts as one that no server answered.
        QList<DnsServerReadBack> answers;
        for (const DnsNameServer &server : asked) {
            DnsReadBack none;
            none.error = QStringLiteral("no thread to ask %1 on").arg(server.name);
            answers.append({server.name, none});
        }
        QMetaObject::invokeMethod(
            this, [this, round, answers] { roundDone(round, answers); }, Qt::QueuedConnection);
        return;
    }
    statusChanged();
}

void DnsChannel::roundDone(const DnsReadBackPolicy::Round &round, const QList<DnsServerReadBack> &answers) {
    worker_.reset();
    const QString type = round.type == DnsRecordType::A ? QStringLiteral("A") : QStringLiteral("AAAA");
    bool stopped = answers.size() < round.servers.size();
    for (const DnsServerReadBack &answer : answers) {
        stopped = stopped || answer.answer.stopped;
        trace(QStringLiteral("DNS: asked %1%2 for %3 %4%5: %6, %7 ms")
                  .arg(answer.server,
                       answer.answer.from.isEmpty() || answer.answer.from == answer.server
                           ? QString()
                           : QStringLiteral(" (") + answer.answer.from + u')',
                       round.name, type,
                       round.drift ? QStringLiteral(" (the check between changes)") : QString(),
                       oneLine(dnsReadBackText(answer.answer)))
                  .arg(answer.answer.took.count()));
    }
    // A round the stop cut short says nothing about the record.
    if (!stopped) {
        readBack_->answered(round, answers);
        readBackEvents();
    }
    schedule();
    statusChanged();
}

void DnsChannel::readBackEvents() {
    for (const DnsReadBackEvent &event : readBack_->takeEvents()) {
        found_.insert(event.name, event);
        const QString after = QString::number(event.after.count());
        switch (event.kind) {
        case DnsReadBackEvent::Kind::Confirmed:
            if (checkAtStart_.contains(event.name))
                trace(QStringLiteral("DNS: %1 confirmed by %2 name servers")
                          .arg(event.name)
                          .arg(event.servers));
            else if (event.servers == 1)
                appendLine(translated(kCheckedByOneLine).arg(event.name, after), LineLevel::Info);
            else
                appendLine(translated(kCheckedLine).arg(event.name).arg(event.servers).arg(after),
                           LineLevel::Info);
            break;
        case DnsReadBackEvent::Kind::Disagrees:
            appendLine(
                translated(kResendLine).arg(event.name, after, event.address, answersText(event.answers)),
                LineLevel::Warning);
            break;
        case DnsReadBackEvent::Kind::NotTaken:
            appendLine(translated(kNotTakenLine).arg(event.name, event.address, answersText(event.answers)),
                       LineLevel::Error);
            break;
        case DnsReadBackEvent::Kind::Unanswered:
            appendLine(translated(kUnansweredLine).arg(event.name, answersText(event.answers)),
                       LineLevel::Warning);
            break;
        case DnsReadBackEvent::Kind::Drifted:
            appendLine(
                translated(kDriftedLine)
                    .arg(event.name, oneLine(dnsReadBackText(event.answers.value(0).answer)), event.address),
                LineLevel::Warning);
            break;
        }
        if (event.updateAgain && event.address == address_ &&
            policy_.phase(event.name) != DnsRetryPolicy::Phase::Final) {
            // The server's word is not what DNS says: the update goes out again, as a new try.
            policy_.forget(event.name);
            policy_.want(event.name, event.address);
            failingSaid_.remove(event.name);
        }
    }
}

bool DnsChannel::checking(const QString &name) const {
    if (toFind_.contains(name))
        return true;
    if (!readBack_)
        return false;
    const DnsReadBackPolicy::Phase phase = readBack_->phase(name);
    return phase == DnsReadBackPolicy::Phase::Checking || phase == DnsReadBackPolicy::Phase::UpdateAgain;
}

void DnsChannel::startTry(const QString &name) {
    const QString address = address_;
    tryName_ = name;
    triedThisRun_.insert(name);
    stop_->store(false);
    // Here, on the monitor's thread, and not first on the try's, which ends (see setUpLibrary()).
    if (settings_->protocol != DnsProtocol::Rfc2136)
        HttpClient::setUpLibrary();
    std::shared_ptr<DnsUpdater> updater = updater_;
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    const MonotonicSource &time = MonotonicSource::system();
    try {
        worker_ = std::make_unique<Worker>(
            "wanlog-dns",
            [updater, mailbox, name, address, &time](const Worker::Control &) {
                const auto started = time.now();
                const DnsUpdateOutcome outcome = updater->update(name, address);
                mailbox->post(name, address, outcome,
                              std::chrono::duration_cast<milliseconds>(time.now() - started));
            },
            Worker::Options{.onStop = [stop = stop_] { stop->store(true); }});
    } catch (const std::exception &e) {
        // No thread to be had: a try that failed as one without an answer does, tried again later.
        worker_.reset();
        QMetaObject::invokeMethod(
            this,
            [this, name, address, reason = QString::fromUtf8(e.what())] {
                tryDone(name, address, {DnsUpdateResult::Passing, reason, {}, {}}, milliseconds(0));
            },
            Qt::QueuedConnection);
        return;
    }
    statusChanged();
}

void DnsChannel::tryDone(const QString &name, const QString &address, const DnsUpdateOutcome &outcome,
                         milliseconds took) {
    worker_.reset();
    tryName_.clear();
    const char *ended = outcome.result == DnsUpdateResult::Confirmed ? "confirmed"
                        : outcome.result == DnsUpdateResult::Final   ? "failed for good"
                                                                     : "failed, to be tried again";
    trace(QStringLiteral("DNS: %1 update of %2 to %3: %4, %5 ms; %6%7")
              .arg(dnsProtocolName(settings_->protocol), name, address,
                   outcome.answer.isEmpty() ? QStringLiteral("no answer") : oneLine(outcome.answer))
              .arg(took.count())
              .arg(QLatin1String(ended), outcome.result == DnsUpdateResult::Confirmed
                                             ? QString()
                                             : QStringLiteral(" (") + oneLine(outcome.reason) + u')'));
    const bool current = address == address_ && policy_.phase(name) == DnsRetryPolicy::Phase::Pending;
    const int tries = policy_.failures(name) + 1;
    policy_.tried(name, address, outcome);
    if (current) {
        switch (outcome.result) {
        case DnsUpdateResult::Confirmed:
            state_.setConfirmed(name, address, fingerprint_);
            if (!outcome.memo.isEmpty())
                state_.setMemo(name, fingerprint_, outcome.memo);
            saveState();
            appendLine(tries > 1 ? translated(kRecoveredLine).arg(name, address).arg(tries)
                                 : translated(kConfirmedLine).arg(name, address),
                       LineLevel::Info);
            failingSaid_.remove(name);
            if (outcome.proxied) {
                trace(QStringLiteral("DNS: %1 is a proxied record, which DNS answers with the proxy's "
                                     "addresses; it is not read back")
                          .arg(name));
                readBack_->forget(name);
                unchecked_.insert(name);
            } else {
                startCheck(name, address, false);
            }
            break;
        case DnsUpdateResult::Final:
            state_.setFailed(name, fingerprint_, outcome.reason);
            saveState();
            appendLine(translated(kFinalLine).arg(name, oneLine(outcome.reason)), LineLevel::Error);
            break;
        case DnsUpdateResult::Passing:
            if (context().singlePoll) {
                appendLine(translated(kOnceFailedLine).arg(name, address, oneLine(outcome.reason)),
                           LineLevel::Warning);
            } else if (!failingSaid_.contains(name)) {
                // Once an outage: the tries after it are in the trace, and the line that it worked ends it.
                failingSaid_.insert(name);
                const std::optional<MonotonicClock::time_point> at = policy_.retryAt(name);
                const qint64 seconds =
                    at ? std::chrono::ceil<std::chrono::seconds>(*at - time_.now()).count() : 0;
                appendLine(translated(kRetryLine).arg(name, address, oneLine(outcome.reason)).arg(seconds),
                           LineLevel::Warning);
            }
            break;
        }
    }
    schedule();
    statusChanged();
}

void DnsChannel::statusChanged() {
    if (context().statusChanged)
        context().statusChanged();
}

bool DnsChannel::pending() const {
    if (!active() || !context().singlePoll)
        return false;
    if (worker_ || !dueNow().isEmpty())
        return true;
    return std::any_of(settings_->names.begin(), settings_->names.end(),
                       [this](const QString &name) { return checking(name); });
}

milliseconds DnsChannel::pendingLimit() const {
    if (!active())
        return milliseconds(0);
    // One try after the other, each within its limit, and a moment for its end to come through; then the
    // read-back: finding the name servers, the wait, and the last round's questions.
    const qsizetype servers = std::max<qsizetype>(1, settings_->checkServers.size());
    const milliseconds readBack =
        options_.findLimit + settings_->checkWait +
        (options_.queryLimit + milliseconds(1000)) * std::max<qsizetype>(servers, 4);
    return (options_.tryLimit + milliseconds(1000) + readBack) * settings_->names.size();
}

bool DnsChannel::settled() const {
    if (!active())
        return true;
    if (address_.isEmpty() || !notAddress_.isEmpty())
        return false;
    // Confirmed by the server, and by every name server of the zone.
    return std::all_of(settings_->names.begin(), settings_->names.end(), [this](const QString &name) {
        return policy_.phase(name) == DnsRetryPolicy::Phase::Confirmed &&
               (unchecked_.contains(name) ||
                (readBack_ && readBack_->phase(name) == DnsReadBackPolicy::Phase::Confirmed));
    });
}

ChannelStatus DnsChannel::status() const {
    if (!active())
        return {};
    const QString dns = QStringLiteral("DNS: ");
    if (address_.isEmpty())
        return {dns + QStringLiteral("waiting for the first answer"),
                QCoreApplication::translate("DnsChannel", "wartet auf die erste Antwort")};
    if (!notAddress_.isEmpty())
        return {dns + QStringLiteral("the answer is no address"),
                QCoreApplication::translate("DnsChannel", "die Antwort ist keine Adresse")};
    const QStringList &names = settings_->names;
    for (const QString &name : names) {
        if (policy_.phase(name) == DnsRetryPolicy::Phase::Final) {
            const QString reason = oneLine(policy_.lastReason(name).isEmpty()
                                               ? state_.failed(name, fingerprint_).value_or(QString())
                                               : policy_.lastReason(name));
            return {dns + QStringLiteral("failed: ") + reason,
                    QCoreApplication::translate("DnsChannel", "%1 fehlgeschlagen: %2").arg(name, reason)};
        }
    }
    std::optional<MonotonicClock::time_point> earliest;
    QString waiting;
    for (const QString &name : names) {
        const std::optional<MonotonicClock::time_point> at = policy_.retryAt(name);
        if (at && !policy_.lastReason(name).isEmpty() && (!earliest || *at < *earliest)) {
            earliest = at;
            waiting = name;
        }
    }
    if (earliest && waiting != tryName_) {
        const QString reason = oneLine(policy_.lastReason(waiting));
        const qint64 seconds =
            std::max<qint64>(0, std::chrono::ceil<std::chrono::seconds>(*earliest - time_.now()).count());
        const SystemClock system;
        const Clock &clock = context().clock ? *context().clock : static_cast<const Clock &>(system);
        const QString at = clock.now().addSecs(seconds).time().toString(QStringLiteral("HH:mm:ss"));
        if (context().singlePoll)
            return {
                dns + QStringLiteral("not confirmed (%1)").arg(reason),
                QCoreApplication::translate("DnsChannel", "%1 nicht bestätigt (%2)").arg(waiting, reason)};
        return {dns + QStringLiteral("retrying in %1 s (%2)").arg(seconds).arg(reason),
                QCoreApplication::translate("DnsChannel", "neuer Versuch um %1 (%2)").arg(at, reason)};
    }
    if (!tryName_.isEmpty() || !policy_.due().isEmpty())
        return {dns + QStringLiteral("updating"),
                QCoreApplication::translate("DnsChannel", "%1 wird auf %2 gesetzt")
                    .arg(names.join(QStringLiteral(", ")), address_)};
    return readBackStatus();
}

ChannelStatus DnsChannel::readBackStatus() const {
    const QString dns = QStringLiteral("DNS: ");
    const QStringList &names = settings_->names;
    const QString holds = QCoreApplication::translate("DnsChannel", "%1 zeigt auf %2")
                              .arg(names.join(QStringLiteral(", ")), address_);
    // What is wrong first, then what is under way, then what the name servers confirmed.
    for (const QString &name : names) {
        if (readBack_ && readBack_->phase(name) == DnsReadBackPolicy::Phase::NotTaken) {
            const QList<DnsServerReadBack> answers = found_.value(name).answers;
            return {dns + QStringLiteral("%1 does not take the update (%2)").arg(name, answersLine(answers)),
                    QCoreApplication::translate("DnsChannel", "%1 übernimmt die Änderung nicht (%2)")
                        .arg(name, answersText(answers))};
        }
    }
    for (const QString &name : names) {
        if (notFound_.contains(name))
            return {dns + QStringLiteral("confirmed by the server; its name servers cannot be found (%1)")
                              .arg(oneLine(notFound_.value(name))),
                    holds +
                        QCoreApplication::translate("DnsChannel", "; die Nameserver sind nicht zu finden")};
    }
    for (const QString &name : names) {
        if (readBack_ && readBack_->phase(name) == DnsReadBackPolicy::Phase::PartlyConfirmed) {
            const DnsReadBackEvent event = found_.value(name);
            const int silent = int(event.answers.size());
            if (silent == event.servers)
                return {dns + QStringLiteral("confirmed by the server; no name server answers (%1)")
                                  .arg(answersLine(event.answers)),
                        holds + QCoreApplication::translate("DnsChannel", "; kein Nameserver antwortet (%1)")
                                    .arg(answersText(event.answers))};
            return {dns + QStringLiteral("confirmed by %1 of %2 name servers; %3")
                              .arg(event.servers - silent)
                              .arg(event.servers)
                              .arg(answersLine(event.answers)),
                    holds + QCoreApplication::translate("DnsChannel",
                                                        "; nur von %1 der %2 Nameserver bestätigt (%3)")
                                .arg(event.servers - silent)
                                .arg(event.servers)
                                .arg(answersText(event.answers))};
        }
    }
    for (const QString &name : names) {
        if (checking(name))
            return {dns + QStringLiteral("confirmed by the server; asking the name servers"),
                    holds + QCoreApplication::translate("DnsChannel", "; die Nameserver werden gefragt")};
    }
    // Every name confirmed by every name server: the fewest servers and the longest wait of them.
    int servers = 0;
    qint64 seconds = -1;
    bool afterUpdate = false;
    for (const QString &name : names) {
        const auto it = found_.constFind(name);
        if (it == found_.cend() || it->kind != DnsReadBackEvent::Kind::Confirmed)
            continue;
        servers = servers == 0 ? it->servers : std::min(servers, it->servers);
        if (!checkAtStart_.contains(name)) {
            afterUpdate = true;
            seconds = std::max<qint64>(seconds, it->after.count());
        }
    }
    if (servers == 0)
        return {dns + QStringLiteral("confirmed"), holds};
    const QString count =
        servers == 1 ? QStringLiteral("1 name server") : QStringLiteral("%1 name servers").arg(servers);
    if (!afterUpdate)
        return {dns + QStringLiteral("confirmed by ") + count,
                holds + (servers == 1
                             ? QCoreApplication::translate("DnsChannel", ", vom Nameserver bestätigt")
                             : QCoreApplication::translate("DnsChannel", ", von %1 Nameservern bestätigt")
                                   .arg(servers))};
    return {dns + QStringLiteral("confirmed by %1 %2 s after the update").arg(count).arg(seconds),
            holds + (servers == 1 ? QCoreApplication::translate(
                                        "DnsChannel", ", vom Nameserver %1 s nach der Änderung bestätigt")
                                        .arg(seconds)
                                  : QCoreApplication::translate(
                                        "DnsChannel", ", von %1 Nameservern %2 s nach der Änderung bestätigt")
                                        .arg(servers)
                                        .arg(seconds))};
}

} // namespace wanlog
