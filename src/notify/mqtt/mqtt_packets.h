#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <stdexcept>

namespace wanlog {

// Packet encoding of the MQTT 3.1 subset the client speaks. Strings longer than 65535 bytes and remaining
// lengths beyond the four-byte scheme cannot be written; encoding them throws MqttEncodeError.
class MqttEncodeError : public std::length_error {
public:
    using std::length_error::length_error;
};

namespace mqtt {
QByteArray remainingLength(qint64 length);
QByteArray lengthPrefixed(const QByteArray &utf8);
QByteArray connectPacket(const QByteArray &clientId, const QByteArray &userName, const QByteArray &password);
QByteArray publishPacket(const QByteArray &topic, const QByteArray &payload);
// Types the client reads; everything else a broker may send is skipped.
inline constexpr quint8 kConnAckType = 2;
inline constexpr quint8 kPingRespType = 13;
inline const QByteArray kDisconnect = QByteArrayLiteral("\xE0\x00");
inline const QByteArray kPingReq = QByteArrayLiteral("\xC0\x00");

struct IncomingPacket {
    quint8 type = 0; // the high four bits of the first byte
    QByteArray body;
};
enum class Take { Packet, NeedMore, Malformed };
// Takes the first whole packet off the front of what the broker has sent so far. NeedMore leaves the
// input alone; Malformed means the stream cannot be read on (a length of five bytes, or more than the
// client ever asks for) and the connection must end.
Take takePacket(QByteArray &input, IncomingPacket &packet);
// What a CONNACK return code means, in the words of the MQTT 3.1 standard ("not authorised" for 5).
QString connAckMeaning(int returnCode);
} // namespace mqtt

} // namespace wanlog
