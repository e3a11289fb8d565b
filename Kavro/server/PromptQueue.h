#pragma once

// The server's queue: prompts run one at a time in queue order on a worker thread of their own,
// each reporting to its client; finished prompts go to a bounded history. Everything but the run
// happens on the thread that owns the queue; the worker's reports arrive there as queued signals.

#include "server/GenerationBackend.h"
#include "server/PromptPlan.h"
#include "server/PromptRun.h"

#include <StableDiffusion/CancellationToken.h>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Kavro::Server {

struct QueuedPrompt {
    std::int64_t number = 0;
    std::string promptId;
    nlohmann::json prompt;
    nlohmann::json extraData;
    std::vector<std::string> outputs;
    QString clientId;
    std::shared_ptr<const PromptPlan> plan;
    // Previews this prompt's client asked for itself (the web UI's live previews), drawn so;
    // none: as the server sends them.
    std::optional<PreviewDrawing> previews;

    // ComfyUI's form of a queue entry: [number, id, prompt, extra data, outputs].
    nlohmann::ordered_json entry() const;
};

class PromptQueue : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t maximumHistory = 1000;
    static constexpr std::size_t maximumPending = 1000;

    // `previews`: step previews go to the client as binary frames (ComfyUI sends none unless
    // started with a preview method).
    // `drawing`: how they are drawn (ComfyUI's auto and taesd take the tiny decoder of the
    // model's family where the user added one, latent2rgb the colour map).
    PromptQueue(GenerationBackend& backend, ServerFolders folders, bool previews = false, QObject* parent = nullptr,
                PreviewDrawing drawing = PreviewDrawing::tinyDecoderWhereAdded);
    // Interrupts the running prompt and waits for the worker to end.
    ~PromptQueue() override;

    // Queues the prompt; false when the queue is full. `front` puts it before the others.
    bool add(QueuedPrompt prompt, bool front);
    std::int64_t nextNumber();
    int remaining() const;
    nlohmann::ordered_json queue() const;
    void deletePending(const std::vector<std::string>& promptIds);
    void clearPending();
    // Stops the running prompt (only when it is `promptId`, if given) within a step.
    void interrupt(const std::optional<std::string>& promptId = std::nullopt);
    // Unloads the models once no prompt runs.
    void requestFree();
    bool knowsPrompt(const std::string& promptId) const;

    // Oldest first; with a maximum and no offset, the newest that many.
    nlohmann::ordered_json history(std::optional<std::size_t> maxItems, std::optional<std::size_t> offset) const;
    nlohmann::ordered_json historyOf(const std::string& promptId) const;
    void deleteHistory(const std::vector<std::string>& promptIds);
    void clearHistory();

signals:
    // The queue grew, shrank, or a prompt began or ended. It may be sent with the queue's lock held,
    // so listeners connect with Qt::QueuedConnection (a direct listener reading the queue would
    // deadlock).
    void queueChanged();
    // A message to one client (every client when the id is empty): JSON text or a binary frame.
    void textMessage(const QString& clientId, const QByteArray& message);
    void binaryMessage(const QString& clientId, const QByteArray& message);

private:
    void work();
    void runOne(const QueuedPrompt& prompt, const StableDiffusion::CancellationToken& cancellation);
    void send(const QString& clientId, const std::string& type, const nlohmann::ordered_json& data);

    GenerationBackend& backend_;
    const ServerFolders folders_;
    const bool previews_;
    const PreviewDrawing drawing_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<QueuedPrompt> pending_;
    std::optional<QueuedPrompt> running_;
    std::optional<StableDiffusion::CancellationToken> runningToken_;
    std::map<std::string, nlohmann::ordered_json> history_;
    std::deque<std::string> historyOrder_;
    std::int64_t number_ = 0;
    bool freeRequested_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

// A frame of a step preview as ComfyUI sends it: event 1, image type 1 (JPEG), the bytes.
QByteArray previewFrame(const QImage& image);
// A finished picture as ComfyUI's SaveImageWebsocket sends it: event 1, image type 2 (PNG).
QByteArray pictureFrame(const QByteArray& png);

// Now in milliseconds since 1970, as ComfyUI stamps its messages.
std::int64_t timestampMilliseconds();

}  // namespace Kavro::Server
