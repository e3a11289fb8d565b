#pragma once

// Runs for the APIs that answer a request with its pictures (the web UI's, OpenAI's). A job
// becomes a ComfyUI graph on the server's one queue, so it is checked, queued, saved with the
// app's recipe and kept in the history like any other prompt; the answer waits for its end.

#include "server/GenerationBackend.h"
#include "server/HttpRoutes.h"
#include "server/PromptQueue.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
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

// The graph that runs `job`, its images read from `files`. What a graph cannot say (the model's
// own defaults, a batch of a starting image, an upscaler model between passes, a value the
// preparation step brings into its range) is carried by the job the run is given, not by the
// graph, which shows the model's defaults (from `catalogue`) and each value within its range.
nlohmann::json jobGraph(const GenerationSettings& job, const JobFiles& files, const ServerCatalogue& catalogue);

class ApiRuns : public QObject {
    Q_OBJECT

public:
    struct Picture {
        QByteArray png;
        QString parameters;
        // Where the server keeps it, for /view.
        QString filename;
        QString subfolder;
        // The /view query of a link to it alone, signed for an hour: it needs no token.
        QString linkQuery;
    };
    struct Outcome {
        std::vector<Picture> pictures;
        // Empty on success.
        QString error;
        bool interrupted = false;
    };
    using Done = std::function<void(const Outcome&)>;

    struct Progress {
        bool running = false;
        int step = 0;
        int steps = 0;
        // The running job's latest picture; null before the first.
        QImage preview;
        // Prompts waiting behind the running one.
        int waiting = 0;
    };

    using Log = std::function<void(const QString&)>;
    // `linkSecret` signs the pictures' links; `log` takes the lines of jobs whose client left.
    ApiRuns(PromptQueue& queue, GenerationBackend& backend, ServerFolders folders, QByteArray linkSecret = {}, Log log = {},
            QObject* parent = nullptr);

    // Stores the job's images, checks and queues it; the refusal's text when it cannot run.
    // `done` is called once, on this object's thread, when the run has ended. When `client`
    // goes away before its answer, the job is cancelled as an interrupt would (taken from the
    // queue, or stopped within a step) and the log says so.
    std::optional<QString> submit(const GenerationSettings& job, Done done, const Respond& client = {});

    // What the queue runs now, whichever client queued it.
    Progress progress() const;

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

    PromptQueue& queue_;
    GenerationBackend& backend_;
    const ServerFolders folders_;
    const QByteArray linkSecret_;
    const Log log_;
    std::map<std::string, Done> waiting_;
    std::string runningPrompt_;
    int step_ = 0;
    int steps_ = 0;
    QImage preview_;
};

}  // namespace Kavro::Server
