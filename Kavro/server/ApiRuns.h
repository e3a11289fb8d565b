#pragma once

// Runs for the APIs that answer a request with its pictures (the web UI's, OpenAI's). A job goes
// on the server's one queue as the job it is, judged by its door; it is saved with the app's
// recipe and kept in the history, under the graph that describes it, like any other prompt; the
// answer waits for its end.

#include "server/GenerationBackend.h"
#include "server/HttpRoutes.h"
#include "server/PromptQueue.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Kavro::Server {

// The input-folder names a job's images are stored under for its graph.
struct JobFiles {
    QString startingImage;
    QString mask;
    std::vector<QString> controlImages;
};

// The graph that describes `job` in the history, its images read from `files`: ComfyUI clients
// read it there. The run is the job's own; what a graph cannot say (a batch of a starting image,
// an upscaler model between passes) is carried by the job, and the graph shows the model's
// defaults (from `catalogue`) for what the job leaves unset and each value within its node's range.
// `keep`: the pictures go to the output folder (SaveImage); otherwise to the temporary one
// (PreviewImage), from where they are answered and served but kept by no one.
nlohmann::json jobGraph(const GenerationSettings& job, const JobFiles& files, const ServerCatalogue& catalogue, bool keep = true);

// A picture a client sent inside a request (a form's file, a base64 field).
struct SentPicture {
    // Null when the bytes are no picture or too large to take.
    QImage image;
    // The size its header gives; valid when the bytes are a picture.
    QSize size;
    bool tooLarge = false;
};

// Reads the pictures sent inside requests, judging each by its header before it is decoded: a
// small file may unpack into gigabytes.
struct PictureReader {
    qint64 maximumPixels = qint64(8192) * 8192;

    SentPicture operator()(const QByteArray& bytes) const;
};

class ApiRuns : public QObject {
    Q_OBJECT

public:
    struct Picture {
        QByteArray png;
        QString parameters;
        // Where the server keeps it, for /view: its folder's type ("output", "temp") and name.
        QString filename;
        QString subfolder;
        QString type;
        // The /view query of a link to it alone, signed for an hour: it needs no token.
        QString linkQuery;
    };
    struct Outcome {
        std::vector<Picture> pictures;
        // Empty on success; an interrupted run is no failure: its pictures are those finished.
        QString error;
        bool interrupted = false;
    };
    using Done = std::function<void(const Outcome&)>;

    // Why a job cannot run: the text, and the ComfyUI input it is about ("width", "steps", "cfg",
    // "text" …; empty when none), which each API names in its own words.
    struct Refusal {
        QString text;
        std::string input;
    };

    struct Progress {
        bool running = false;
        int step = 0;
        int steps = 0;
        // The running job's latest picture; null before the first.
        QImage preview;
        // Prompts waiting behind the running one.
        int waiting = 0;
        // Since the running job started.
        double secondsRunning = 0;
        // The running job was told to stop and has not ended yet.
        bool stopping = false;
    };

    using Log = std::function<void(const QString&)>;
    // `maximumImagePixels`: the most pixels a picture sent inside a request may have;
    // `linkSecret` signs the pictures' links; `log` takes the lines of jobs whose client left.
    ApiRuns(PromptQueue& queue, GenerationBackend& backend, ServerFolders folders, qint64 maximumImagePixels = qint64(8192) * 8192,
            QByteArray linkSecret = {}, Log log = {}, QObject* parent = nullptr);

    // Stores the job's images and queues the job; why, when it cannot run (a model not installed,
    // a size the model does not make). `keep`: its pictures
    // go to the output folder, otherwise only to the temporary one. `done` is called once, on this
    // object's thread, when the run has ended. When `client` goes away before its answer, the job
    // is cancelled as an interrupt would (taken from the queue, or stopped within a step) and the
    // log says so.
    std::optional<Refusal> submit(const GenerationSettings& job, bool keep, Done done, const Respond& client = {});
    // The same for a graph of the server's own making (no generation in it), whose images are
    // the input-folder files `inputs`.
    std::optional<Refusal> submitGraph(const nlohmann::json& graph, const QStringList& inputs, Done done, const Respond& client = {});
    // Keeps `image` in the input folder for a graph to load; its name there, none when it cannot.
    std::optional<QString> storeInput(const QImage& image, const char* role) const;

    // What the queue runs now, whichever client queued it.
    Progress progress() const;
    // Stops the running job within a step; its answer holds the pictures finished before.
    void interruptRunning();

    // The reader of pictures sent inside requests, with the server's pixel bound.
    const PictureReader& pictures() const { return pictures_; }

private:
    struct Waiting {
        std::string promptId;
        Done done;
    };
    void onText(const QString& clientId, const QByteArray& message);
    void onBinary(const QString& clientId, const QByteArray& message);
    void onQueueChanged();
    void finish(const std::string& promptId);
    void cancel(const std::string& promptId);
    std::optional<Refusal> queuePlan(QueuedPrompt prompt, PromptPlan plan, Done done, const Respond& client);

    PromptQueue& queue_;
    GenerationBackend& backend_;
    const ServerFolders folders_;
    const PictureReader pictures_;
    const QByteArray linkSecret_;
    const Log log_;
    std::map<std::string, Done> waiting_;
    std::string runningPrompt_;
    std::string stoppingPrompt_;
    QElapsedTimer runningSince_;
    int step_ = 0;
    int steps_ = 0;
    QImage preview_;
};

}  // namespace Kavro::Server
