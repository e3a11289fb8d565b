#include "server/PromptQueue.h"

#include "server/RequestBodies.h"

#include <QBuffer>
#include <QDateTime>
#include <QtEndian>

#include <algorithm>

namespace Kavro::Server {
namespace {

using ojson = nlohmann::ordered_json;

// Previews are sent at most this large on their longer side.
constexpr int previewSide = 512;

// What the worker reports of one run, sent to its client in ComfyUI's order.
class QueueRunEvents final : public RunEvents {
public:
    QueueRunEvents(std::function<void(const std::string&, const ojson&)> send, std::function<void(const QImage&)> preview,
                   std::function<void(const QByteArray&)> picture, std::string promptId)
        : send_(std::move(send)), preview_(std::move(preview)), picture_(std::move(picture)), promptId_(std::move(promptId))
    {
    }

    void executing(const std::string& nodeId) override
    {
        current = nodeId;
        send_("executing", {{"node", nodeId}, {"display_node", nodeId}, {"prompt_id", promptId_}});
    }
    void progress(const std::string& nodeId, int value, int max) override
    {
        send_("progress", {{"value", value}, {"max", max}, {"prompt_id", promptId_}, {"node", nodeId}});
    }
    void preview(const QImage& image) override { preview_(image); }
    void picture(const QByteArray& png) override { picture_(png); }
    void executed(const std::string& nodeId, const ojson& output) override
    {
        executedNodes.push_back(nodeId);
        outputs[nodeId] = output;
        send_("executed", {{"node", nodeId}, {"display_node", nodeId}, {"output", output}, {"prompt_id", promptId_}});
    }

    std::string current;
    std::vector<std::string> executedNodes;
    ojson outputs = ojson::object();

private:
    std::function<void(const std::string&, const ojson&)> send_;
    std::function<void(const QImage&)> preview_;
    std::function<void(const QByteArray&)> picture_;
    std::string promptId_;
};

}  // namespace

std::int64_t timestampMilliseconds() { return QDateTime::currentMSecsSinceEpoch(); }

QByteArray previewFrame(const QImage& image)
{
    const auto fitted = image.width() > previewSide || image.height() > previewSide
                            ? image.scaled(previewSide, previewSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            : image;
    QByteArray frame(8, '\0');
    qToBigEndian<quint32>(1, frame.data());
    qToBigEndian<quint32>(1, frame.data() + 4);
    QBuffer buffer(&frame);
    buffer.open(QIODevice::Append);
    fitted.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 90);
    return frame;
}

QByteArray pictureFrame(const QByteArray& png)
{
    QByteArray frame(8, '\0');
    qToBigEndian<quint32>(1, frame.data());
    qToBigEndian<quint32>(2, frame.data() + 4);
    return frame + png;
}

ojson QueuedPrompt::entry() const
{
    return ojson::array({number, promptId, ojson::parse(prompt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                         ojson::parse(extraData.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), outputs});
}

PromptQueue::PromptQueue(GenerationBackend& backend, ServerFolders folders, bool previews, QObject* parent, PreviewDrawing drawing)
    : QObject(parent), backend_(backend), folders_(std::move(folders)), previews_(previews), drawing_(drawing)
{
    worker_ = std::thread([this] { work(); });
}

PromptQueue::~PromptQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (runningToken_)
            runningToken_->cancel();
    }
    wake_.notify_all();
    worker_.join();
}

std::int64_t PromptQueue::nextNumber()
{
    std::lock_guard lock(mutex_);
    return number_++;
}

bool PromptQueue::add(QueuedPrompt prompt, bool front)
{
    {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= maximumPending)
            return false;
        if (front) {
            std::int64_t lowest = prompt.number;
            for (const auto& other : pending_)
                lowest = std::min(lowest, other.number);
            prompt.number = std::min<std::int64_t>(lowest - 1, -1);
        }
        pending_.push_back(std::move(prompt));
        std::stable_sort(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
        // Posted under the lock, so the queue's status reaches clients before the worker, which
        // needs the lock to take this prompt, can post its execution_start.
        emit queueChanged();
    }
    wake_.notify_all();
    return true;
}

int PromptQueue::remaining() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(pending_.size() + (running_ ? 1 : 0));
}

ojson PromptQueue::queue() const
{
    std::lock_guard lock(mutex_);
    ojson running = ojson::array();
    if (running_)
        running.push_back(running_->entry());
    ojson pending = ojson::array();
    for (const auto& prompt : pending_)
        pending.push_back(prompt.entry());
    return {{"queue_running", running}, {"queue_pending", pending}};
}

void PromptQueue::deletePending(const std::vector<std::string>& promptIds)
{
    {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const QueuedPrompt& prompt) {
            return std::find(promptIds.begin(), promptIds.end(), prompt.promptId) != promptIds.end();
        });
    }
    emit queueChanged();
}

void PromptQueue::clearPending()
{
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }
    emit queueChanged();
}

void PromptQueue::interrupt(const std::optional<std::string>& promptId)
{
    std::lock_guard lock(mutex_);
    if (!running_ || !runningToken_)
        return;
    if (promptId && running_->promptId != *promptId)
        return;
    runningToken_->cancel();
}

void PromptQueue::requestFree()
{
    {
        std::lock_guard lock(mutex_);
        freeRequested_ = true;
    }
    wake_.notify_all();
}

bool PromptQueue::knowsPrompt(const std::string& promptId) const
{
    std::lock_guard lock(mutex_);
    if (history_.count(promptId) || (running_ && running_->promptId == promptId))
        return true;
    return std::any_of(pending_.begin(), pending_.end(), [&](const auto& prompt) { return prompt.promptId == promptId; });
}

ojson PromptQueue::history(std::optional<std::size_t> maxItems, std::optional<std::size_t> givenOffset) const
{
    std::lock_guard lock(mutex_);
    ojson out = ojson::object();
    std::size_t offset = givenOffset.value_or(0);
    if (!givenOffset && maxItems && *maxItems < historyOrder_.size())
        offset = historyOrder_.size() - *maxItems;
    std::size_t skipped = 0;
    for (const auto& id : historyOrder_) {
        if (skipped++ < offset)
            continue;
        if (maxItems && out.size() >= *maxItems)
            break;
        out[id] = history_.at(id);
    }
    return out;
}

ojson PromptQueue::historyOf(const std::string& promptId) const
{
    std::lock_guard lock(mutex_);
    ojson out = ojson::object();
    if (const auto found = history_.find(promptId); found != history_.end())
        out[promptId] = found->second;
    return out;
}

void PromptQueue::deleteHistory(const std::vector<std::string>& promptIds)
{
    std::lock_guard lock(mutex_);
    for (const auto& id : promptIds)
        if (history_.erase(id))
            std::erase(historyOrder_, id);
}

void PromptQueue::clearHistory()
{
    std::lock_guard lock(mutex_);
    history_.clear();
    historyOrder_.clear();
}

void PromptQueue::send(const QString& clientId, const std::string& type, const ojson& data)
{
    emit textMessage(clientId, QByteArray::fromStdString(jsonText({{"type", type}, {"data", data}})));
}

void PromptQueue::work()
{
    while (true) {
        QueuedPrompt prompt;
        StableDiffusion::CancellationToken cancellation;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || freeRequested_ || !pending_.empty(); });
            if (stopping_)
                return;
            if (freeRequested_) {
                freeRequested_ = false;
                lock.unlock();
                backend_.free();
                continue;
            }
            prompt = std::move(pending_.front());
            pending_.erase(pending_.begin());
            running_ = prompt;
            runningToken_ = cancellation;
        }
        emit queueChanged();
        runOne(prompt, cancellation);
        {
            std::lock_guard lock(mutex_);
            running_.reset();
            runningToken_.reset();
        }
        emit queueChanged();
        send(prompt.clientId, "executing", {{"node", nullptr}, {"prompt_id", prompt.promptId}});
    }
}

void PromptQueue::runOne(const QueuedPrompt& prompt, const StableDiffusion::CancellationToken& cancellation)
{
    ojson messages = ojson::array();
    const auto sendAndKeep = [&](const std::string& type, const ojson& data) {
        messages.push_back(ojson::array({type, data}));
        send(prompt.clientId, type, data);
    };
    const auto& id = prompt.promptId;
    sendAndKeep("execution_start", {{"prompt_id", id}, {"timestamp", timestampMilliseconds()}});
    sendAndKeep("execution_cached", {{"nodes", ojson::array()}, {"prompt_id", id}, {"timestamp", timestampMilliseconds()}});

    const bool previews = previews_ || prompt.previews;
    QueueRunEvents events([&](const std::string& type, const ojson& data) { send(prompt.clientId, type, data); },
                          [&](const QImage& image) {
                              if (previews)
                                  emit binaryMessage(prompt.clientId, previewFrame(image));
                          },
                          [&](const QByteArray& png) { emit binaryMessage(prompt.clientId, pictureFrame(png)); }, id);
    PromptRunInput input{prompt.plan.get(), prompt.prompt, prompt.extraData, previews, prompt.previews.value_or(drawing_)};
    std::string statusText = "success";
    const auto nodeType = [&](const std::string& nodeId) -> std::string {
        if (prompt.prompt.contains(nodeId) && prompt.prompt[nodeId].contains("class_type"))
            return prompt.prompt[nodeId]["class_type"].get<std::string>();
        return {};
    };
    try {
        runPrompt(input, backend_, folders_, events, cancellation);
        if (cancellation.isCancelled())
            throw RunInterrupted();
        sendAndKeep("execution_success", {{"prompt_id", id}, {"timestamp", timestampMilliseconds()}});
    } catch (const RunInterrupted&) {
        statusText = "error";
        sendAndKeep("execution_interrupted", {{"prompt_id", id},
                                              {"node_id", events.current},
                                              {"node_type", nodeType(events.current)},
                                              {"executed", events.executedNodes},
                                              {"timestamp", timestampMilliseconds()}});
    } catch (const std::exception& failure) {
        statusText = "error";
        sendAndKeep("execution_error", {{"prompt_id", id},
                                        {"node_id", events.current},
                                        {"node_type", nodeType(events.current)},
                                        {"executed", events.executedNodes},
                                        {"exception_message", failure.what()},
                                        {"exception_type", "RuntimeError"},
                                        {"traceback", ojson::array()},
                                        {"current_inputs", ojson::object()},
                                        {"current_outputs", ojson::object()},
                                        {"timestamp", timestampMilliseconds()}});
    }

    ojson meta = ojson::object();
    for (const auto& [node, output] : events.outputs.items())
        meta[node] = {{"node_id", node}, {"display_node", node}, {"parent_node", nullptr}, {"real_node_id", node}};
    ojson entry = {{"prompt", prompt.entry()},
                   {"outputs", events.outputs},
                   {"status", {{"status_str", statusText}, {"completed", statusText == "success"}, {"messages", messages}}},
                   {"meta", meta}};
    std::lock_guard lock(mutex_);
    history_[id] = std::move(entry);
    std::erase(historyOrder_, id);
    historyOrder_.push_back(id);
    while (historyOrder_.size() > maximumHistory) {
        history_.erase(historyOrder_.front());
        historyOrder_.pop_front();
    }
}

}  // namespace Kavro::Server
