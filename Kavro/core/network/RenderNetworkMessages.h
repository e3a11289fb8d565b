#pragma once

// What travels over the render network's socket: the envelope of every frame and the message
// records it carries. Decoding is strict (see JsonCoding.h); encoding writes compact JSON with
// "/" escaped as "\/", the form the network's peers have always received.

#include "core/common/JsonCoding.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>

namespace Kavro {

// Posted when worker mode changes; the socket client observes it.
inline constexpr const char* remoteWorkerModeDidChange = "remoteWorkerModeDidChange";

// The envelope's message types, matched exactly.
namespace MessageType {
inline constexpr const char* jobRequest = "jobRequest";
inline constexpr const char* nembaModels = "nembaModels";
inline constexpr const char* jobResult = "jobResult";
inline constexpr const char* jobState = "jobState";
inline constexpr const char* jobError = "jobError";
inline constexpr const char* jobProgress = "jobProgress";
inline constexpr const char* balanceUpdate = "balanceUpdate";
}  // namespace MessageType

// Compact JSON text with every "/" written "\/". Exact as a global replace: in compact JSON a
// "/" can only occur inside a string.
std::string socketJsonText(const OrderedJson& value);

// Parses a frame or an inner record: strict JSON whose top level must be an object.
OrderedJson parseSocketJson(const QByteArray& text);

struct WebSocketMessage {
    QString type;
    QByteArray data;  // the inner record's UTF-8 JSON text

    static WebSocketMessage fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
    // The whole frame: parse, then decode. Throws JsonCodingError.
    static WebSocketMessage decode(const QByteArray& frame);
    // The frame's type, read without parsing the rest: the top-level keys are walked and every
    // other value is stepped over. Nothing when the frame is not a plain envelope (an escape in a
    // key or in the type, a type that is no string, text after the object); `decode` then decides.
    static std::optional<QString> peekType(const QByteArray& frame);
    QByteArray encode() const;
};

struct JobStateMessage {
    QString type;  // "queued", "initiatingModel", "jobStarted", "jobCompleted" or any other word
    QUuid jobID;
    std::optional<std::int64_t> queuePosition;

    static JobStateMessage fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
};

struct NembaModel {
    QString modelID;
    std::int64_t availableCount = 0;

    static NembaModel fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
};

struct JobError {
    bool isFromWorker = false;
    QString error_message;
    QString error;
    QUuid jobID;
    std::optional<QUuid> imgID;

    static JobError fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
};

struct BalanceUpdate {
    std::optional<double> tokensSettled;
    std::optional<double> tokenCreditsPending;
    std::optional<double> tokenDebitsPending;
    std::optional<double> tokensSettledNet;

    static BalanceUpdate fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
};

// An inner record decoded from an envelope's data: its text parsed strictly, then the record.
template <class Record>
Record decodeMessageData(const QByteArray& data)
{
    return Record::fromJson(parseSocketJson(data), "data");
}

// An envelope around one record, ready to send.
template <class Record>
WebSocketMessage makeMessage(const char* type, const Record& record)
{
    const std::string text = socketJsonText(record.toJson());
    return {QString::fromLatin1(type), QByteArray(text.data(), qsizetype(text.size()))};
}

}  // namespace Kavro
