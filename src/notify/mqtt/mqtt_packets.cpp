#include "notify/mqtt/mqtt_packets.h"

namespace wanlog {

namespace mqtt {

namespace {
constexpr qint64 kMaxRemainingLength = 268'435'455;
// Nothing the client asks for is larger; a broker announcing more is not talking to us sensibly.
constexpr qint64 kMaxIncomingLength = 64 * 1024;
} // namespace

QByteArray remainingLength(qint64 length) {
    if (length < 0 || length > kMaxRemainingLength)
        throw MqttEncodeError("MQTT packet too long");
    QByteArray bytes;
    do {
        quint8 digit = quint8(length % 128);
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        bytes.append(char(digit));
    } while (length > 0);
    return bytes;
}

QByteArray lengthPrefixed(const QByteArray &utf8) {
    if (utf8.size() > 0xFFFF)
        throw MqttEncodeError("MQTT string longer than 65535 bytes");
    QByteArray bytes;
    bytes.append(char(utf8.size() >> 8)).append(char(utf8.size() & 0xFF)).append(utf8);
    return bytes;
}

QByteArray connectPacket(const QByteArray &clientId, const QByteArray &userName, const QByteArray &password) {
    const bool withUser = !userName.isEmpty();
    // A password alone cannot be sent: the protocol ties it to a user name.
    const bool withPassword = withUser && !password.isEmpty();
    quint8 flags = 0x02; // clean session
    if (withUser)
        flags |= 0x80;
    if (withPassword)
        flags |= 0x40;
    QByteArray body = lengthPrefixed("MQIsdp");
    body.append(char(3)).append(char(flags)).append(char(0)).append(char(10));
    body.append(lengthPrefixed(clientId));
    if (withUser)
        body.append(lengthPrefixed(userName));
    if (withPassword)
        body.append(lengthPrefixed(password));
    return char(0x10) + remainingLength(body.size()) + body;
}

QByteArray publishPacket(const QByteArray &topic, const QByteArray &payload) {
    const QByteArray topicBytes = lengthPrefixed(topic);
    return char(0x30) + remainingLength(qint64(topicBytes.size()) + payload.size()) + topicBytes + payload;
}

Take takePacket(QByteArray &input, IncomingPacket &packet) {
    qint64 length = 0;
    int multiplier = 1;
    qsizetype pos = 1;
    bool complete = false;
    while (pos < input.size() && pos <= 4) {
        const quint8 digit = quint8(input[pos++]);
        length += (digit & 0x7F) * multiplier;
        multiplier *= 128;
        if (!(digit & 0x80)) {
            complete = true;
            break;
        }
    }
    if (!complete)
        return pos <= 4 ? Take::NeedMore : Take::Malformed;
    if (length > kMaxIncomingLength)
        return Take::Malformed;
    if (input.size() < pos + length)
        return Take::NeedMore;
    packet.type = quint8(input[0]) >> 4;
    packet.body = input.mid(pos, length);
    input.remove(0, pos + length);
    return Take::Packet;
}

QString connAckMeaning(int returnCode) {
    switch (returnCode) {
    case 0:
        return QStringLiteral("accepted");
    case 1:
        return QStringLiteral("unacceptable protocol version");
    case 2:
        return QStringLiteral("identifier rejected");
    case 3:
        return QStringLiteral("server unavailable");
    case 4:
        return QStringLiteral("bad user name or password");
    case 5:
        return QStringLiteral("not authorised");
    case -1:
        return QStringLiteral("no return code in the CONNACK");
    default:
        return QStringLiteral("unknown return code");
    }
}

} // namespace mqtt

} // namespace wanlog
