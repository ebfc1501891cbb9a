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

QString oneLine(const QString &text) {
    return escapeControls(text.simplified()).left(300);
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
    const std::optional<MonotonicClock::time_point> next = policy_.nextWakeUp();
    if (!next || context().singlePoll) {
        // Nothing pending, so no timer: an idle run makes no wakeup of its own.
        wake_.stop();
        if (context().singlePoll && context().workDone)
            context().workDone();
        return;
    }
    const auto wait = std::chrono::ceil<milliseconds>(*next - time_.now());
    wake_.start(int(std::clamp<qint64>(wait.count(), 0, 24 * 3600 * 1000)));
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
    return worker_ || !dueNow().isEmpty();
}

milliseconds DnsChannel::pendingLimit() const {
    if (!active())
        return milliseconds(0);
    // One try after the other, each within its limit, and a moment for its end to come through.
    return (options_.tryLimit + milliseconds(1000)) * settings_->names.size();
}

bool DnsChannel::settled() const {
    if (!active())
        return true;
    if (address_.isEmpty() || !notAddress_.isEmpty())
        return false;
    return std::all_of(settings_->names.begin(), settings_->names.end(), [this](const QString &name) {
        return policy_.phase(name) == DnsRetryPolicy::Phase::Confirmed;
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
    if (worker_ || !policy_.due().isEmpty())
        return {dns + QStringLiteral("updating"),
                QCoreApplication::translate("DnsChannel", "%1 wird auf %2 gesetzt")
                    .arg(names.join(QStringLiteral(", ")), address_)};
    return {dns + QStringLiteral("confirmed"), QCoreApplication::translate("DnsChannel", "%1 zeigt auf %2")
                                                   .arg(names.join(QStringLiteral(", ")), address_)};
}

} // namespace wanlog
