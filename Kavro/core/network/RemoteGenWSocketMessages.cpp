// The socket client's message side: the inbound type table and its handlers (model availability,
// job states, job errors, balances), the one outbound message ("jobError") and the reset of the
// job in hand. Handlers decode on the main thread as frames arrive; every change of published
// state they cause is posted, so it lands on a later turn in the order the messages came.

#include "core/account/AccountAPIManager.h"
#include "core/shell/AppServices.h"
#include "core/network/JobRecords.h"
#include "core/network/NetworkSettings.h"
#include "core/common/NumberText.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/jobs/RequestDocument.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "platform/ConsoleLog.h"
#include "platform/PrintableText.h"
#include "platform/MainPoster.h"

#include <QPointer>
#include <QStringDecoder>

#include <array>
#include <utility>

namespace Kavro {

namespace {

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// The records the client reads are a few hundred bytes; a message beyond this is not decoded.
constexpr qsizetype maximumReadMessageSize = 1024 * 1024;

// Walks the text one code point at a time. The lead byte gives the length and the smallest code
// that needs that length, so overlong forms are refused along with surrogates and codes above
// 0x10FFFF. The bytes C0 AF, for example, give length 2 and code 0x2F, which is below 0x80, so the
// answer is false. An empty text passes.
bool isUtf8(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        int length = 0;
        char32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps the reads
        // below inside the view. The subtraction cannot wrap because at is below the size
        // throughout the loop.
        if (text.size() - at < std::size_t(length))
            return false;
        // The shift keeps just the payload bits of the lead byte: five for length 2, four for 3,
        // three for 4. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
        char32_t code = lead & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + std::size_t(i)]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += std::size_t(length);
    }
    return true;
}

// The start of the frame as text for the console, or nothing when the frame is not UTF-8. Only
// the start is copied: a frame may be megabytes.
std::optional<std::string> printedFrame(const QByteArray& frame)
{
    // The view borrows the frame's bytes, so the whole frame is checked without a copy, even
    // though only its start is kept.
    const std::string_view text(frame.constData(), std::size_t(frame.size()));
    if (!isUtf8(text))
        return std::nullopt;
    return shortenedForLog(text);
}

// handleMessage asks this before it decodes. A type added to the dispatch there must be added here
// too, or its frames end up in the log as unknown and do not reach their handler.
bool isReadType(const QString& type)
{
    for (const char* read : {MessageType::nembaModels, MessageType::jobState, MessageType::jobError,
                             MessageType::jobProgress, MessageType::balanceUpdate})
        if (type == QLatin1String(read))
            return true;
    return false;
}

// Newest first, at most `bound` entries.
QList<QUuid> withNewest(QList<QUuid> list, const QUuid& id, int bound)
{
    // The list came by value, so the caller's own list changes only when it stores the result.
    // With a bound of 3, [b, c, d] and a new a give [a, b, c]. An ID already in the list is not
    // moved but entered a second time.
    list.prepend(id);
    while (list.size() > bound)
        list.removeLast();
    return list;
}

// The network's job-error codes and the user's text for each; any other `error` is a word.
std::optional<QString> serverCodeText(const QString& error)
{
    // Codes arrive as text and are compared as text. An empty result tells applyJobError to go on
    // and treat the error as a word.
    static const std::array<std::pair<const char*, const char*>, 8> codes{{
        {"4002", "The selected Worker ID could not be found on the Nemba. Make sure the worker is connected and try "
                 "again."},
        {"4003", "Only artists can request jobs."},
        {"4004", "The model is not currently supported by any workers."},
        {"4005", "Forced worker ID does not support the selected model."},
        {"4006", "Client already has an active job."},
        {"4011", "Job request error."},
        {"4012", "Job already exists."},
        {"4013", "Model not found."},
    }};
    for (const auto& [code, text] : codes)
        if (error == QLatin1String(code))
            return QString::fromUtf8(text);
    return std::nullopt;
}

bool isWrongJobIDWord(const QString& error)
{
    return error == QLatin1String("gotJobStateWithWrongJobID") || error == QLatin1String("gotJobResultWithWrongJobID")
        || error == QLatin1String("gotJobProgressWithWrongJobID");
}

// An absent amount prints as "none", which keeps it apart from a real zero in the log.
QString balanceText(const std::optional<double>& value) { return value ? doubleQText(*value) : QStringLiteral("none"); }

}  // namespace

// Brings one frame to at most one handler. A frame whose type cannot be peeked is not rejected at
// that point: it goes on to the full decode, which either names the type or throws.
void RemoteGenWSocketManager::handleMessage(const QByteArray& frame)
{
    // The type first, from a walk over the frame: what the client does not read is passed over
    // unparsed, and what it reads is small, so no message is decoded at length on the main thread.
    if (const auto type = WebSocketMessage::peekType(frame); type && !isReadType(*type)) {
        // These two are dropped without a log line and before the size check, so even a very large
        // result costs only the walk over its bytes.
        if (*type == QLatin1String(MessageType::jobRequest) || *type == QLatin1String(MessageType::jobResult))
            return;
        return logUnknownMessage(frame);
    }
    // Frames that get here carry a type the client reads, or one the walk could not tell. Exactly
    // 1048576 bytes still pass; one byte more is logged and dropped.
    if (frame.size() > maximumReadMessageSize) {
        logRemoteEvent("Failed to decode received data: a message of " + QString::number(frame.size())
                       + " bytes, larger than any the client reads");
        return;
    }
    WebSocketMessage message;
    try {
        // Throws on malformed JSON, on a top level that is not an object and on a missing type or
        // data. The frame is then logged and dropped, and the connection is left alone.
        message = WebSocketMessage::decode(frame);
    } catch (const std::exception& error) {
        logRemoteEvent("Failed to decode received data: " + errorText(error));
        return;
    }
    const QString& type = message.type;
    if (type == QLatin1String(MessageType::jobRequest) || type == QLatin1String(MessageType::jobResult))
        return;
    if (type == QLatin1String(MessageType::nembaModels))
        return handleNembaModels(message.data);
    if (type == QLatin1String(MessageType::jobState))
        return handleJobState(message.data);
    if (type == QLatin1String(MessageType::jobError))
        return handleJobError(message.data);
    if (type == QLatin1String(MessageType::jobProgress)) {
        // Progress is read and dropped; a bad one is dropped without a word.
        try {
            (void)decodeMessageData<JobProgressMessage>(message.data);
        } catch (const std::exception&) {
        }
        return;
    }
    if (type == QLatin1String(MessageType::balanceUpdate)) {
        // Only the console print depends on this; the update itself is handled either way.
        if (const auto text = printedFrame(frame)) {
            consoleLog("Balance update:");
            consoleLog(*text);
        }
        return handleBalanceUpdate(message.data);
    }
    logUnknownMessage(frame);
}

void RemoteGenWSocketManager::logUnknownMessage(const QByteArray& frame)
{
    // A frame that is not UTF-8 is left out of the console, but the event below is logged
    // regardless.
    if (const auto text = printedFrame(frame))
        consoleLog(*text);
    logRemoteEvent(QStringLiteral("Unknown message type received."));
}

// Takes an object that maps model IDs to counts and publishes it as a list. It is all or nothing:
// one value that does not read as an integer discards the message, and the list published earlier
// stays.
void RemoteGenWSocketManager::handleNembaModels(const QByteArray& data)
{
    if (isWorker())
        return;
    OrderedJson json;
    try {
        json = parseJsonDocument(data);
    } catch (const std::exception& error) {
        logRemoteEvent("Failed to decode nembaModels from received data: " + errorText(error));
        return;
    }
    std::vector<NembaModel> models;
    try {
        if (!json.is_object())
            throw JsonCodingError({}, "not an object");
        // The key becomes the model ID and the value its available count, so {"m1": 3} gives one
        // entry, m1 with 3.
        for (const auto& [key, value] : json.items())
            models.push_back({QString::fromStdString(key), JsonField<std::int64_t>::read(value, key)});
    } catch (const JsonCodingError&) {
        logRemoteEvent(QStringLiteral("Data format is not as expected for nembaModels."));
        return;
    }
    logRemoteEvent("IN: nembaModels: " + QString::number(models.size()) + " models.");
    // The selection is compared while the frame is handled, before the list is moved into the
    // posted call. An empty list leaves listed false, so the default model is then asked for.
    const QString selected = QString::fromStdString(deps_.services.settings().model().modelId);
    const bool listed =
        std::any_of(models.begin(), models.end(), [&](const NembaModel& model) { return model.modelID == selected; });
    // The lambda is mutable so that the captured list can be moved on into the setter instead of
    // copied.
    MainPoster::post(this, [this, models = std::move(models), listed]() mutable {
        RemoteWorkerSettings& worker = deps_.workerSettings;
        worker.setAvailableModelsInNemba({});
        worker.setAvailableModelsInNemba(std::move(models));
        // The flag is only raised here; a listed selection does not lower it.
        if (!listed)
            worker.setShouldSelectNembaDefaultModel(true);
    });
}

// Sorts job states on the artist's side: one for the job in hand is applied, one for another job
// is answered with an error. Both happen on a posted turn.
void RemoteGenWSocketManager::handleJobState(const QByteArray& data)
{
    if (isWorker())
        return;
    JobStateMessage message;
    try {
        message = decodeMessageData<JobStateMessage>(data);
    } catch (const std::exception& error) {
        logRemoteEvent("Failed to decode jobState from received data: " + errorText(error));
        return;
    }
    const auto request = collaborators().job.jobRequest();
    // With no request in hand, or one that has no ID yet, nothing matches and the state counts as
    // belonging to another job.
    const bool matches = request && request->jobID && *request->jobID == message.jobID;
    if (matches) {
        logRemoteEvent("IN: jobState update: " + message.type + " jobID: " + QString::fromStdString(uuidText(message.jobID)));
        // The message is captured by value because this local is gone when the posted call runs.
        // applyJobState looks the request up again for the same reason: it may have been replaced
        // or reset by then.
        MainPoster::post(this, [this, message] { applyJobState(message); });
        return;
    }
    logRemoteEvent("IGNORING: jobState update with wrong jobID: " + QString::fromStdString(uuidText(message.jobID)));
    if (deps_.workerSettings.wrongJobIDs().contains(message.jobID))
        return;
    MainPoster::post(this, [this, message] { reportWrongJobState(message); });
}

// Moves the job's flags along as the states arrive. The queue position holds only while the job is
// queued, so the states after that clear it. A state with any other name changes nothing.
void RemoteGenWSocketManager::applyJobState(const JobStateMessage& message)
{
    JobSettings& job = collaborators().job;
    if (message.type == QLatin1String("queued")) {
        job.setJobQueuePosition(message.queuePosition);
    } else if (message.type == QLatin1String("initiatingModel")) {
        job.setInitiatingModel(true);
        job.setJobQueuePosition(std::nullopt);
    } else if (message.type == QLatin1String("jobStarted")) {
        job.setInitiatingModel(false);
        job.setJobStarted(true);
        job.setJobQueuePosition(std::nullopt);
    } else if (message.type == QLatin1String("jobCompleted")) {
        const auto request = job.jobRequest();
        const std::int64_t images = request ? request->numberOfImages : 1;
        // One image completes the job at once; a batch completes only when the store holds as many
        // images as were requested. With 4 requested and 3 stored the flag stays unset, though the
        // settings below are still saved. A missing request counts as one image.
        if (images == 1 || std::int64_t(collaborators().batchResults.batchImages().size()) == images) {
            job.setJobCompleted(true);
            job.setJobQueuePosition(std::nullopt);
        }
        // The next launch restores these keys; the hub's values in memory stay as they are.
        if (!request || request->keyFrames.empty())
            return;
        const KeyFrameSettings& frame = request->keyFrames.front();
        UserDefaults& defaults = deps_.services.defaults();
        // An absent value removes its key, so that a value left from an earlier job is not
        // restored in its place.
        const auto store = [&](const char* key, const std::optional<UserDefaults::Value>& value) {
            if (value)
                defaults.set(QString::fromLatin1(key), *value);
            else
                defaults.removeObject(QString::fromLatin1(key));
        };
        // Numbers are stored as doubles whatever their type in the key frame, so 30 steps are
        // saved as 30.0.
        const auto number = [](const auto& value) -> std::optional<UserDefaults::Value> {
            return value ? std::optional<UserDefaults::Value>(double(*value)) : std::nullopt;
        };
        store("steps", number(frame.steps));
        store("seed", number(frame.seed));
        store("guidanceScale", number(frame.guidanceScale));
        store("stylePrompt", frame.stylePrompt ? std::optional<UserDefaults::Value>(*frame.stylePrompt) : std::nullopt);
        store("strength", number(frame.strength));
    }
}

// Answers a state for another job. The error is marked as coming from the artist, and passing
// false keeps the connection open and lets sendJobError queue the message if the socket has
// dropped in the meantime.
void RemoteGenWSocketManager::reportWrongJobState(const JobStateMessage& message)
{
    JobError error;
    error.isFromWorker = false;
    error.error_message = QStringLiteral("jobState received with wrong jobID");
    error.error = QStringLiteral("gotJobStateWithWrongJobID");
    error.jobID = message.jobID;
    sendJobError(error, false);
}

// Unlike the models and job states, errors are read in both roles; applyJobError tells the roles
// apart.
void RemoteGenWSocketManager::handleJobError(const QByteArray& data)
{
    JobError error;
    try {
        error = decodeMessageData<JobError>(data);
    } catch (const std::exception& failure) {
        logRemoteEvent("Failed to decode jobError from received data: " + errorText(failure));
        return;
    }
    logRemoteEvent("IN: jobError: " + error.error + " " + error.error_message + " - For jobID: " + QString::fromStdString(uuidText(error.jobID)));
    MainPoster::post(this, [this, error] { applyJobError(error); });
}

// The order of the checks matters. A cancellation is remembered first, whichever job it names; the
// network's codes come next and end the handling; a lost worker follows; only what is left is
// tested against the job in hand.
void RemoteGenWSocketManager::applyJobError(const JobError& error)
{
    Collaborators& with = collaborators();
    RemoteWorkerSettings& worker = deps_.workerSettings;
    const bool workerRole = isWorker();
    if (error.error == QLatin1String("artistCanceled") && workerRole && !error.isFromWorker)
        worker.setCanceledJobIDs(withNewest(worker.canceledJobIDs(), error.jobID, maxRememberedJobIDs));

    if (const auto text = serverCodeText(error.error)) {
        with.socketError.setErrorMessage(*text);
        logRemoteEvent("Error " + error.error + ": " + error.error_message);
        // No reconnection after this; the socket itself stays as it is.
        setUserDidDisconnect(true);
        setPeerClosed(true);
        return;
    }

    const auto request = with.job.jobRequest();
    // Each role heeds only errors sent by the other side. The worker compares with its job request
    // ID, the artist with the ID inside its request; without a request the artist's answer is
    // false.
    const bool concernsJobInHand = workerRole
        ? !error.isFromWorker && error.jobID == with.job.jobRequestID()
        : error.isFromWorker && request && request->jobID == error.jobID;
    // Tested before the job check, so it closes the peer whatever job ID the message carries.
    if (error.error == QLatin1String("worker disconnected")) {
        setPeerClosed(true);
        return;
    }
    if (!concernsJobInHand)
        return;
    if (workerRole) {
        // The error is stored before the flag is raised, so whoever reacts to the flag finds the
        // error in place.
        with.job.setJobError(error);
        with.job.setGotAjobError(true);
        return;
    }
    // The artist records the failed image as a result, which nothing takes up yet.
    JobResultMessage failed;
    failed.jobID = error.jobID;
    failed.imgID = error.imgID;
    (void)failed.toJson();
}

// Has three outcomes for an encoded message: written when connected, queued with a new connection
// attempt when not, or dropped when it was to be the last before a disconnect. If encoding fails,
// frame stays empty and control falls through to the last step.
void RemoteGenWSocketManager::sendJobError(const JobError& error, bool disconnectAfterSend)
{
    std::optional<WebSocketMessage> message;
    std::optional<QByteArray> frame;
    try {
        message = makeMessage(MessageType::jobError, error);
        frame = message->encode();
    } catch (const std::exception& failure) {
        logRemoteEvent("Failed to encode jobError: " + errorText(failure));
    }

    if (frame && isConnected_) {
        logRemoteEvent("OUT: jobError message: " + QString::fromUtf8(message->data));
        if (!isWorker()) {
            RemoteWorkerSettings& worker = deps_.workerSettings;
            // The artist remembers a cancelled job as it sends the message; the worker does the
            // same in applyJobError when it arrives.
            if (!error.isFromWorker && error.error == QLatin1String("artistCanceled"))
                worker.setCanceledJobIDs(withNewest(worker.canceledJobIDs(), error.jobID, maxRememberedJobIDs));
            if (error.isFromWorker && isWrongJobIDWord(error.error) && !worker.wrongJobIDs().contains(error.jobID))
                worker.setWrongJobIDs(withNewest(worker.wrongJobIDs(), error.jobID, maxRememberedJobIDs));
        }
        // The callback may run after this manager is destroyed. The QPointer is null by then, so
        // didWrite is skipped.
        if (socket_)
            socket_->write(*frame, [self = QPointer(this), disconnectAfterSend] {
                if (self)
                    self->didWrite(disconnectAfterSend);
            });
        queuedMessage.reset();
    } else if (frame && !disconnectAfterSend) {
        logRemoteEvent("WebSocket is not connected. Queuing the jobError message: " + error.error + ".");
        // The queue holds a single frame, so a later message replaces one still waiting.
        queuedMessage = *frame;
        // applyJobError sets this to stop reconnection, so it is cleared before the socket is told
        // to connect.
        setUserDidDisconnect(false);
        setSocketIsConnecting(true);
        if (socket_)
            socket_->connect();
        return;
    } else if (frame) {
        // Opening a connection only to close it again would gain nothing, so the frame is dropped
        // here.
        return;
    }
    // Reached after a write or a failed encoding, not after queuing or dropping, since both of
    // those return above.
    if (error.isFromWorker)
        MainPoster::post(this, [this] { deps_.workerSettings.setWorkingOnImageID(std::nullopt); });
}

// Every amount is optional, so a message may bring only some of them. The log line shows two; the
// account manager receives the whole update.
void RemoteGenWSocketManager::handleBalanceUpdate(const QByteArray& data)
{
    BalanceUpdate update;
    try {
        update = decodeMessageData<BalanceUpdate>(data);
    } catch (const std::exception& error) {
        logRemoteEvent("Failed to decode BalanceUpdate from received data: " + errorText(error));
        return;
    }
    logRemoteEvent("IN: BalanceUpdate. Account: " + balanceText(update.tokensSettledNet)
                   + " - Pending Debits: " + balanceText(update.tokenDebitsPending));
    deps_.account.updateAccountBalances(update);
}

// Lets go of the job in hand. With a fresh request ID and no request, late messages about the old
// job no longer match in handleJobState or applyJobError.
void RemoteGenWSocketManager::resetJobState()
{
    Collaborators& with = collaborators();
    JobSettings& job = with.job;
    // Only the job's own state: the running flag also belongs to an on-device run, whose
    // controls a lost connection must not re-enable.
    job.setJobRequestID(QUuid::createUuid());
    job.setJobRequest(nullptr);
    job.setJobModelID(std::nullopt);
    job.setJobCNModelID(std::nullopt);
    job.setDidReceiveJobRequest(false);
    job.setShouldBeginJob(false);
    job.setShouldDoSubmitJob(false);
    job.setJobImages({});
    job.setArtistProgressPool({});
    // This pool is a plain member beside the published one and is not emptied by the setter above,
    // so it is cleared on its own.
    job.backgroundArtistProgressPool.clear();
    deps_.workerSettings.setLastProgressPreviewImage(nullptr);
    job.setShouldUpdateProgress(false);
    job.setSentJobRequest(false);
    job.setJobError(std::nullopt);
    job.setGotAjobError(false);
}

}  // namespace Kavro
