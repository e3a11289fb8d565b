// The render-network client's events and messages: the state machine of a connection with its
// reconnection series in virtual time, the close codes, the follow-ups of a new connection, and
// each message type with its edge cases. A scripted socket stands in for the connection here;
// the loopback tests with a python3-websockets peer are at the end.
#include "NetworkWorld.h"

#include "core/network/QWebSocketClient.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/jobs/RequestDocument.h"

#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/WebSocketPeer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>

#include <gtest/gtest.h>

using Kavro::JobError;
using Kavro::WebSocketEvent;
using EventKind = Kavro::WebSocketEvent::Kind;
using testsupport::NetworkWorld;
using namespace std::chrono_literals;

namespace {

// The values are positional and have to follow the declaration order of WebSocketEvent. The result
// is a bare event of the given kind, with no error and viable false, so a test sets just the
// fields it is about.
WebSocketEvent event(EventKind kind) { return WebSocketEvent{kind, {}, 0, {}, {}, std::nullopt, false}; }

WebSocketEvent closed(std::uint16_t code, const QString& reason)
{
    WebSocketEvent e = event(EventKind::disconnected);
    e.code = code;
    e.reason = reason;
    return e;
}

// One frame of the network: the envelope around the inner JSON text.
QByteArray frame(const QString& type, const QByteArray& inner) { return Kavro::WebSocketMessage{type, inner}.encode(); }

// rfind with position 0 tests only the start of the line, so a line that holds the prefix further
// in is not counted.
std::size_t countLines(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// Prepares a socket and waits until it is installed.
testsupport::ScriptedWebSocket& prepared(NetworkWorld& world)
{
    // The count is taken before connect(), because the client is installed on a later turn of the
    // main thread. Waiting for a higher count also makes it sound to dereference latest() and
    // keeps an older socket from being returned.
    const int before = world.sockets.made();
    world.manager.connect();
    testsupport::serveMainThreadUntil([&] { return world.sockets.made() > before; });
    return *world.sockets.latest();
}

// jobID keeps its default here. A test that needs the request to match a given job sets the
// identifier itself, as asArtistWith does below.
std::shared_ptr<const Kavro::Project> jobRequest(std::int64_t images, std::vector<Kavro::KeyFrameSettings> frames)
{
    auto project = std::make_shared<Kavro::Project>();
    project->numberOfImages = images;
    project->keyFrames = std::move(frames);
    return project;
}

// The message text is fixed, which is why the expected log lines further down read "4004 msg" and
// "Error 4004: msg".
JobError jobError(const QString& word, const QUuid& id, bool fromWorker = false)
{
    JobError error;
    error.error = word;
    error.error_message = QStringLiteral("msg");
    error.jobID = id;
    error.isFromWorker = fromWorker;
    return error;
}

// Encoding goes through the client's own makeMessage, so the result can be compared byte for byte
// with queuedMessage and with what the scripted socket was given to write.
QByteArray errorFrame(const JobError& error) { return Kavro::makeMessage(Kavro::MessageType::jobError, error).encode(); }

}  // namespace

// Each attempt comes 4 s of scheduling plus a delay after the one before. A server-initiated
// series waits 8 s first, then 5, 15, 45 and 60: attempts at 4+8=12, 12+4+5=21, 21+4+15=40,
// 40+4+45=89, 89+4+60=153. A suggested one waits 1, 3, 9, 27 and 60: 5, 12, 25, 56, 120.
TEST(RenderNetworkEventsTest, ReconnectionSeriesFollowTheirTimelines)
{
    struct Row {
        const char* why;
        WebSocketEvent start;
        std::vector<int> attemptSeconds;
        std::string firstLine;
    };
    // A suggested reconnection needs no code or reason, so the bare event is enough. The other row
    // uses a close event with code 1001.
    WebSocketEvent suggested = event(EventKind::reconnectSuggested);
    const std::vector<Row> rows = {
        {"server-initiated (1001)", closed(1001, "restart"), {12, 21, 40, 89, 153, 217},
         "Attempting reconnect. Nr: 1. Next in 5.0 seconds."},
        {"suggested by the client", suggested, {5, 12, 25, 56, 120, 184},
         "Attempting reconnect. Nr: 1. Next in 3.0 seconds."},
    };
    for (const Row& row : rows) {
        // A new world for each row restarts the virtual clock, the attempt counter and the delay,
        // so the second series does not inherit the 60 s the first one ended with.
        NetworkWorld world;
        prepared(world);
        testsupport::CapturedConsole console;
        world.manager.didReceive(row.start);
        // The flag is already up before the clock has moved, so the series counts as running from
        // the event on and not from its first attempt.
        EXPECT_TRUE(world.manager.isAttemptingReconnect()) << row.why;
        std::vector<int> seen;
        // 220 s is just past the sixth attempt of the longer series, at 217 s. The seventh would
        // come 64 s later, so both rows see exactly six.
        for (int second = 1; second <= 220; ++second) {
            // Virtual time moves one second at a time so that each log line can be given the
            // second it appeared in. One jump of 220 s would print the same lines but lose their
            // times.
            world.scheduler.advance(1s);
            // A while loop and not an if: two attempts within the same second would be recorded
            // twice and fail the comparison, not pass as one.
            while (countLines(console.lines(), "Attempting reconnect") > seen.size())
                seen.push_back(second);
        }
        EXPECT_EQ(seen, row.attemptSeconds) << row.why;
        // The number in the line is the delay alone. In the server-initiated series it says 5.0
        // seconds, while the next attempt comes 9 s later because of the 4 s scheduling step.
        EXPECT_EQ(countLines(console.lines(), row.firstLine), 1u) << row.why;
        // Tripling stops at 60: after 45 the next value would be 135, and after 27 it would be 81.
        // Both series have reached the cap by their sixth attempt.
        EXPECT_EQ(world.manager.reconnectionDelay, 60.0) << row.why;
    }
}

TEST(RenderNetworkEventsTest, ASeriesStopsAfterItsLastAttempt)
{
    NetworkWorld world;
    prepared(world);
    testsupport::CapturedConsole console;
    world.manager.didReceive(event(EventKind::reconnectSuggested));
    // No gap in this series is longer than 4+60=64 s, so 1441 gaps of 64 s is an upper bound for
    // the whole of it. The extra 600 s would expose an attempt made after the last one.
    world.scheduler.advance(std::chrono::seconds(1441 * 64 + 600));
    const auto lines = console.lines();
    EXPECT_EQ(countLines(lines, "Attempting reconnect"), 1441u);
    EXPECT_EQ(countLines(lines, "Maximum reconnection attempts reached or user did disconnect."), 1u);
    EXPECT_FALSE(world.manager.isAttemptingReconnect());
    // The end of a series puts counter and delay back to their starting values. Without that, the
    // next series would begin at 60 s and with its attempts used up.
    EXPECT_EQ(world.manager.reconnectionAttempts, 0);
    EXPECT_EQ(world.manager.reconnectionDelay, 1.0);
    // An empty scheduler proves that no timer is left behind which could start the series again.
    EXPECT_EQ(world.scheduler.pending(), 0u);
}

// Every close code resets the job in hand and prepares a fresh socket. The codes differ in the
// text shown to the user, in whether a reconnection series starts (1001) and in whether the user
// is logged out (4021).
TEST(RenderNetworkEventsTest, CloseCodes)
{
    struct Row {
        std::uint16_t code;
        QString errorMessage;  // what the user sees afterwards
    };
    // A text set beforehand tells "left as it was" from "cleared": for 4021 it must still be there
    // afterwards, while the other codes replace it.
    const QString before = QStringLiteral("earlier text");
    // Codes without a text of their own, here 1000 and 4005, fall back to "Error", the code and
    // the server's reason. 1001 and 4000 to 4002 have fixed texts that leave the reason out.
    const std::vector<Row> rows = {
        {1000, "Error 1000: bye"},
        {1001, QStringLiteral("Network is restarting…")},
        {4000, "Error: App-ID header must be provided. Check your configuration."},
        {4001, "Error: Client type must be provided as either 'artist' or 'worker'."},
        {4002, "The selected Worker ID could not be found on the Nemba. Make sure the worker is connected and try again."},
        {4005, "Error 4005: bye"},
        {4021, before},
    };
    for (const Row& row : rows) {
        NetworkWorld world;
        prepared(world);
        world.manager.setIsConnected(true);
        world.socketError.setErrorMessage(before);
        // Both flags are set so that the reset can be seen to treat them differently:
        // sentJobRequest is cleared, jobStarted survives.
        world.job.setJobStarted(true);
        world.job.setSentJobRequest(true);
        // The job identifier and the socket count are noted before the event, since the handler
        // changes both and the checks below compare against the old values.
        const QUuid jobID = world.job.jobRequestID();
        const int made = world.sockets.made();
        testsupport::CapturedConsole console;
        world.manager.didReceive(closed(row.code, "bye"));
        EXPECT_FALSE(world.manager.isConnected()) << row.code;
        // The connection is marked lost at once, but the rest of the handling takes later turns.
        // The arrival of the new socket is the sign to wait for before the message and the job are
        // checked.
        testsupport::serveMainThreadUntil([&] { return world.sockets.made() > made; });
        EXPECT_EQ(world.socketError.errorMessage(), row.errorMessage) << row.code;
        EXPECT_NE(world.job.jobRequestID(), jobID) << row.code << ": the job in hand is reset";
        EXPECT_FALSE(world.job.sentJobRequest()) << row.code;
        EXPECT_TRUE(world.job.jobStarted()) << row.code << ": the reset keeps the progress flags";
        const auto lines = console.lines();
        EXPECT_EQ(lines.front(), "WebSocket is disconnected: bye with code: " + std::to_string(row.code));
        // This line is logged for each code, even where the user is shown a fixed text or, with
        // 4021, nothing new.
        EXPECT_EQ(countLines(lines, "Error " + std::to_string(row.code) + ": bye"), 1u) << row.code;
        EXPECT_EQ(world.manager.isAttemptingReconnect(), row.code == 1001) << row.code;
        if (row.code == 4021) {
            EXPECT_TRUE(world.manager.userDidDisconnect()) << "logged out";
            // The logout finishes on a later turn, and its wallet line is the last trace to wait
            // for. The console is read again afterwards, because the earlier copy in lines may not
            // hold that line yet.
            testsupport::serveMainThreadUntil([&] { return console.contains("Error retrieving wallet address"); });
            const auto all = console.lines();
            // Gives the index of the first line that starts with the text, or the number of lines
            // if there is none. A missing "Error 4021" line would therefore get the larger index
            // and fail the comparison below.
            const auto at = [&](const std::string& text) {
                return std::find_if(all.begin(), all.end(), [&](const auto& l) { return l.find(text) == 0; }) - all.begin();
            };
            EXPECT_LT(at("Error 4021: bye"), at("Error retrieving wallet address")) << "the line comes before the logout";
            // A series of either kind would have logged its first attempt after 5 or 12 s, so 300
            // s of silence is ample proof that none was started.
            world.scheduler.advance(300s);
            EXPECT_EQ(countLines(console.lines(), "Attempting reconnect"), 0u) << "no reconnection after a logout";
        }
        if (row.code == 1001) {
            // The first attempt of a server-initiated series is due after 4+8=12 s, the first
            // entry of the timeline tested above.
            world.scheduler.advance(12s);
            EXPECT_EQ(countLines(console.lines(), "Attempting reconnect. Nr: 1. Next in 5.0 seconds."), 1u);
        }
    }
}

TEST(RenderNetworkEventsTest, PeerClosedErrorsAndViability)
{
    {  // after a local close: no series, a fresh socket, the flag untouched
        NetworkWorld world;
        // With a model installed, a closed peer would normally start a series, as the third block
        // shows. That leaves the user's own disconnect as the one reason for its absence here.
        world.installedModels = {"m"};
        prepared(world);
        world.manager.setUserDidDisconnect(true);
        const int made = world.sockets.made();
        world.manager.didReceive(event(EventKind::peerClosed));
        testsupport::serveMainThreadUntil([&] { return world.sockets.made() > made; });
        EXPECT_FALSE(world.manager.peerClosed());
        EXPECT_FALSE(world.manager.isAttemptingReconnect());
    }
    {  // no installed model: the flag, no series
        NetworkWorld world;
        prepared(world);
        world.manager.didReceive(event(EventKind::peerClosed));
        // There is no event to wait for when nothing should happen, so the queue is drained first.
        // The negative check would otherwise hold merely because the handler had not finished.
        testsupport::runMainQueueUntilIdle();
        EXPECT_TRUE(world.manager.peerClosed());
        EXPECT_FALSE(world.manager.isAttemptingReconnect());
    }
    {  // an installed model: a server-initiated series
        NetworkWorld world;
        // The installed model is the single difference from the block before, and it decides
        // whether a series starts.
        world.installedModels = {"m"};
        prepared(world);
        testsupport::CapturedConsole console;
        world.manager.didReceive(event(EventKind::peerClosed));
        testsupport::runMainQueueUntilIdle();
        EXPECT_TRUE(world.manager.peerClosed());
        EXPECT_TRUE(world.manager.isAttemptingReconnect());
        EXPECT_TRUE(console.contains("reconnect: peerClosed"));
    }
    {  // an error without a value; a running generation counts the connection as lost
        NetworkWorld world;
        // The on-device run is what this block adds: the error must mark the connection as lost
        // without switching off the flag of a generation that does not depend on the network.
        world.genIsRunning.setGenerationIsRunning(true);
        world.manager.setIsConnected(true);
        testsupport::CapturedConsole console;
        world.manager.didReceive(event(EventKind::error));
        // The whole log is compared, so an error without a value gives these two lines, in this
        // order, and no others.
        EXPECT_EQ(console.lines(), (std::vector<std::string>{"IN - Error: no description", "websocket encountered an error"}));
        testsupport::runMainQueueUntilIdle();
        EXPECT_TRUE(world.manager.peerClosed());
        EXPECT_FALSE(world.manager.isConnected());
        EXPECT_TRUE(world.genIsRunning.generationIsRunning()) << "a job reset leaves the on-device run's flag alone";
        EXPECT_FALSE(world.manager.isAttemptingReconnect()) << "errors start no series";
    }
    {  // a viable network: one line and nothing else
        NetworkWorld world;
        world.manager.setIsConnected(true);
        testsupport::CapturedConsole console;
        WebSocketEvent viable = event(EventKind::viabilityChanged);
        // event() leaves viable false, so the test sets it for the line to say true.
        viable.viable = true;
        world.manager.didReceive(viable);
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(console.lines(), std::vector<std::string>{"Network viability changed. Is network viable: true"});
        EXPECT_TRUE(world.manager.isConnected());
    }
}

TEST(RenderNetworkEventsTest, AConnectionWritesTheQueuedFrameOnce)
{
    NetworkWorld world;
    auto& socket = prepared(world);
    // The queue is filled by hand, as a send made while disconnected would leave it. The
    // connection then has to empty it.
    world.manager.queuedMessage = QByteArray("frame");
    world.manager.jobRequestIsQueued = true;
    world.manager.didReceive(event(EventKind::connected));
    // The write happens inside didReceive, before the queue of the main thread runs. Only the mark
    // on the job, checked next, waits for a later turn.
    EXPECT_EQ(socket.written, std::vector<QByteArray>{"frame"});
    EXPECT_FALSE(world.manager.queuedMessage);
    EXPECT_FALSE(world.job.sentJobRequest()) << "marked on a later turn";
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(world.job.sentJobRequest());
    EXPECT_TRUE(world.manager.isConnected());
    // A second connection finds the queue empty. If the frame were kept after the first write, the
    // same job would be requested twice.
    world.manager.didReceive(event(EventKind::connected));
    EXPECT_EQ(socket.written.size(), 1u);
}

TEST(RenderNetworkEventsTest, AConnectionAsksTheRestInterfaceByRole)
{
    // The server comes before the endpoints because they need its port, and it outlives them as
    // locals are destroyed in reverse order. Both roles share it, hence the request count taken
    // anew in each pass.
    testsupport::LoopbackHttpServer server;
    testsupport::LoopbackEndpoints endpoints(server.port());
    for (const bool workerMode : {false, true}) {
        NetworkWorld world;
        world.gen.setUseRemoteGen(true);
        world.worker.setRemoteWorkerModeIsOn(workerMode);
        world.wallet.setWalletAddress(QString("0xA"));
        // One image, 20 steps, no previews, no ControlNet, no starting image.
        world.generation.setNumberOfImages(1);
        world.generation.setSteps(20);
        world.generation.setPreviews(0);
        world.markConnected("ID");
        // markConnected leaves the world connected, so the flag is taken back and the queue
        // drained. didConnect then makes the transition itself, and requests from the setup fall
        // before the count.
        world.manager.setIsConnected(false);
        testsupport::runMainQueueUntilIdle();
        const std::size_t before = server.requests().size();
        testsupport::CapturedConsole console;
        world.manager.didConnect();
        // A worker asks for two analytics figures and two counts of completed jobs, which makes
        // four requests. An artist asks for one estimate.
        const std::size_t expected = workerMode ? 4 : 1;
        testsupport::serveMainThreadUntil([&] { return server.requests().size() == before + expected; });
        std::vector<std::string> printed;
        // Lines with a REST path are cut to begin at "/api/v1/", which drops the host and the port
        // that changes from run to run. Lines that start with "relaxed/" are kept whole.
        for (const auto& line : console.lines())
            if (line.find("/api/v1/") != std::string::npos || line.rfind("relaxed/", 0) == 0)
                printed.push_back(line.substr(line.find("/api/v1/") == std::string::npos ? 0 : line.find("/api/v1/")));
        // The model is read from the settings and not written out, so the expected path stays
        // right when the default model changes.
        const auto selected = world.services.settings().model().modelId;
        // The 1 and the 20 are the images and steps set above. The zeros after them stand for the
        // previews, ControlNet and starting image that are absent.
        const std::vector<std::string> artist = {"relaxed/" + selected + "/1/20/0/0/0.0"};
        const std::vector<std::string> worker = {
            "/api/v1/analytics/address/0xA/client/ID/lifetime", "/api/v1/analytics/address/0xA/client/ID/day",
            "/api/v1/status/jobs/completed/artist/address/0xA/client/ID",
            "/api/v1/status/jobs/completed/worker/address/0xA/client/ID"};
        EXPECT_EQ(printed, workerMode ? worker : artist);
        // Each request ends in an error line, so as many lines as requests means that every reply
        // has been handled before the world goes away. The check after it shows that failed REST
        // calls do not undo the connection.
        testsupport::serveMainThreadUntil(
            [&] { return countLines(console.lines(), workerMode ? "Error getting" : "Error getting Nemba") == expected; });
        EXPECT_TRUE(world.manager.isConnected());
    }
}

TEST(RenderNetworkMessagesTest, InboundMessagesChangeStateAsTheirTypeSays)
{
    const QUuid own = QUuid::createUuid();
    const QUuid foreign = QUuid::createUuid();
    Kavro::KeyFrameSettings first;
    // 21.5 and 7.25 have exact binary forms, so the float fields can be compared with == after
    // they are saved and read back as double.
    first.steps = 21.5f;
    first.seed = 42.0;
    first.guidanceScale = 7.25f;
    first.stylePrompt = QStringLiteral("ink");
    // A copy without steps, for the row that checks that a missing value removes the stored key
    // and does not leave the old one.
    Kavro::KeyFrameSettings noSteps = first;
    noSteps.steps.reset();

    // An empty list of lines is a check in itself: the number of lines must match exactly, so such
    // a row demands silence.
    struct Row {
        const char* why;
        std::function<void(NetworkWorld&)> setup;
        QByteArray frame;
        std::vector<std::string> lines;  // prefixes, in order
        std::function<void(NetworkWorld&)> check;
    };
    // The identifier is written without braces because the decoder refuses the braced form, as the
    // bad-input test below shows.
    const auto ownState = [&](const char* type, const char* extra = "") {
        return frame(Kavro::MessageType::jobState,
                     QString(R"({"type":"%1","jobID":"%2"%3})")
                         .arg(QString::fromLatin1(type), own.toString(QUuid::WithoutBraces), QString::fromLatin1(extra))
                         .toUtf8());
    };
    // Returns a setup step that runs only when its row does, long after this call has ended. It
    // therefore captures by value; references to images and frames would dangle by then.
    const auto asArtistWith = [&](std::int64_t images, std::vector<Kavro::KeyFrameSettings> frames) {
        return [=](NetworkWorld& w) {
            auto request = jobRequest(images, frames);
            // Casting const away is well defined here because jobRequest created the object as a
            // non-const Project. The identifier must equal own, or the job states built by
            // ownState would count as foreign.
            const_cast<Kavro::Project&>(*request).jobID = own;
            w.job.setJobRequest(request);
            // The request carries no strength, so this stored value gives the completed job
            // something to remove.
            w.services.defaults().set("strength", 0.5);
        };
    };
    // Serves both as a setup that prepares nothing and as a check that asks for no more than the
    // log lines.
    const auto none = [](NetworkWorld&) {};
    // Each row is one frame in a fresh world. The last one differs from a known type in a single
    // capital letter, which shows that type names are compared with case.
    const std::vector<Row> rows = {
        {"job requests and results are dropped without a word", none, frame("jobRequest", "{}"), {}, none},
        {"a bad progress record is dropped without a word", none, frame("jobProgress", "[1]"), {}, none},
        {"an envelope without a type", none, QByteArray(R"({"data":"e30="})"), {"Failed to decode received data: "}, none},
        {"data that is not Base64", none, QByteArray(R"({"type":"jobState","data":"%%%"})"),
         {"Failed to decode received data: "}, none},
        {"models in the worker role are ignored", [](NetworkWorld& w) { w.worker.setRemoteWorkerModeIsOn(true); },
         frame("nembaModels", R"({"a":1})"), {}, [](NetworkWorld& w) { EXPECT_FALSE(w.worker.shouldSelectNembaDefaultModel()); }},
        {"no models: the default model is to be chosen", none, frame("nembaModels", "{}"), {"IN: nembaModels: 0 models."},
         [](NetworkWorld& w) {
             EXPECT_TRUE(w.worker.availableModelsInNemba().empty());
             EXPECT_TRUE(w.worker.shouldSelectNembaDefaultModel());
         }},
        {"whole counts, 3.0 included, in the message's order", none, frame("nembaModels", R"({"z":3.0,"a":1})"),
         {"IN: nembaModels: 2 models."},
         [](NetworkWorld& w) {
             // An assertion that ends the test function, because the next lines index the list.
             // QJsonObject keeps its keys sorted and would give "a" first, so "z" in front proves
             // that the order of the message text is kept.
             ASSERT_EQ(w.worker.availableModelsInNemba().size(), 2u);
             EXPECT_EQ(w.worker.availableModelsInNemba()[0].modelID, "z");
             EXPECT_EQ(w.worker.availableModelsInNemba()[0].availableCount, 3);
         }},
        {"a count of 2.5", none, frame("nembaModels", R"({"a":2.5})"), {"Data format is not as expected for nembaModels."},
         [](NetworkWorld& w) { EXPECT_FALSE(w.worker.shouldSelectNembaDefaultModel()); }},
        {"a count beyond 64 bits", none, frame("nembaModels", R"({"a":18446744073709551616})"),
         {"Data format is not as expected for nembaModels."}, none},
        {"models as a list", none, frame("nembaModels", R"([1])"), {"Data format is not as expected for nembaModels."}, none},
        {"queued without a position", [&](NetworkWorld& w) { asArtistWith(1, {})(w); w.job.setJobQueuePosition(5); },
         ownState("queued"), {"IN: jobState update: queued jobID: "},
         [](NetworkWorld& w) { EXPECT_FALSE(w.job.jobQueuePosition()); }},
        {"started", asArtistWith(1, {}), ownState("jobStarted"), {"IN: jobState update: jobStarted"},
         [](NetworkWorld& w) { EXPECT_TRUE(w.job.jobStarted()); }},
        {"completed, one of one with an empty batch: done, and the settings saved", asArtistWith(1, {first}),
         ownState("jobCompleted"), {"IN: jobState update: jobCompleted"},
         [](NetworkWorld& w) {
             // For a request of one image an empty batch is enough to finish the job. The next row
             // asks for four, and three images in the batch are not.
             EXPECT_TRUE(w.job.jobCompleted());
             EXPECT_EQ(w.services.defaults().doubleForKey("steps"), 21.5);
             EXPECT_EQ(w.services.defaults().doubleForKey("guidanceScale"), 7.25);
             EXPECT_EQ(w.services.defaults().doubleForKey("seed"), 42.0);
             EXPECT_EQ(w.services.defaults().stringForKey("stylePrompt"), QString("ink"));
             EXPECT_FALSE(w.services.defaults().doubleForKey("strength")) << "a missing field removes its key";
         }},
        {"completed, three of four: not done, keys still written, a missing steps removed",
         [&](NetworkWorld& w) {
             asArtistWith(4, {noSteps})(w);
             // The old value has to be there first, since otherwise the missing key would prove
             // nothing about its removal.
             w.services.defaults().set("steps", 30.0);
             w.batchResults.setBatchImages(std::vector<Kavro::BatchImage>(3));
         },
         ownState("jobCompleted"), {"IN: jobState update: jobCompleted"},
         [](NetworkWorld& w) {
             EXPECT_FALSE(w.job.jobCompleted());
             EXPECT_FALSE(w.services.defaults().doubleForKey("steps"));
             EXPECT_EQ(w.services.defaults().stringForKey("stylePrompt"), QString("ink"));
         }},
        {"a job state in the worker role is ignored",
         [&](NetworkWorld& w) { asArtistWith(1, {})(w); w.worker.setRemoteWorkerModeIsOn(true); },
         ownState("jobStarted"), {}, [](NetworkWorld& w) { EXPECT_FALSE(w.job.jobStarted()); }},
        {"server code 4004", none, errorFrame(jobError("4004", foreign)),
         {"IN: jobError: 4004 msg - For jobID: ", "Error 4004: msg"},
         [](NetworkWorld& w) {
             // A server code is an error of the connection and not of the job: the user gets a
             // text, both flags go up and the job's own error stays empty, even though an
             // identifier was sent along.
             EXPECT_EQ(w.socketError.errorMessage(), "The model is not currently supported by any workers.");
             EXPECT_TRUE(w.manager.userDidDisconnect());
             EXPECT_TRUE(w.manager.peerClosed());
             EXPECT_FALSE(w.job.jobError());
         }},
        {"4010 is a word: the worker's job in hand takes it",
         [&](NetworkWorld& w) { w.worker.setRemoteWorkerModeIsOn(true); w.job.setJobRequestID(own); },
         errorFrame(jobError("4010", own)), {"IN: jobError: 4010"},
         [](NetworkWorld& w) {
             // Although it looks like the numeric codes, 4010 is stored with the job like any
             // worded error. The worker role and the matching identifier from the setup are what
             // make it this job's error.
             ASSERT_TRUE(w.job.jobError());
             EXPECT_EQ(w.job.jobError()->error, "4010");
             EXPECT_TRUE(w.job.gotAjobError());
             EXPECT_FALSE(w.manager.peerClosed());
         }},
        {"a worker disconnected", none, errorFrame(jobError("worker disconnected", foreign, true)), {"IN: jobError: "},
         [](NetworkWorld& w) {
             EXPECT_TRUE(w.manager.peerClosed());
             EXPECT_FALSE(w.manager.userDidDisconnect());
             EXPECT_FALSE(w.job.jobError());
         }},
        {"an artist's failed image is not the worker's error", asArtistWith(1, {}),
         errorFrame(jobError("modelInitFailure", own, true)), {"IN: jobError: modelInitFailure"},
         [](NetworkWorld& w) { EXPECT_FALSE(w.job.jobError()); }},
        {"balance without values", none, frame("balanceUpdate", "{}"),
         {"Balance update:", "{", "IN: BalanceUpdate. Account: none - Pending Debits: none"},
         [](NetworkWorld& w) { EXPECT_FALSE(w.balances.acctKavroBalance()); }},
        {"balance with values", none, frame("balanceUpdate", R"({"tokensSettled":10,"tokenDebitsPending":2,"tokenCreditsPending":5,"tokensSettledNet":12.5})"),
         {"Balance update:", "{", "IN: BalanceUpdate. Account: 12.5 - Pending Debits: 2.0"},
         [](NetworkWorld& w) { EXPECT_EQ(w.balances.acctKavroBalance(), 12.0); }},
        {"a type outside the table", none, frame("JobState", "{}"), {"{", "Unknown message type received."}, none},
    };
    for (const Row& row : rows) {
        NetworkWorld world;
        row.setup(world);
        // Setups may leave work on the main queue. It is drained before the console is captured,
        // so that lines it prints are not counted as the frame's.
        testsupport::runMainQueueUntilIdle();
        testsupport::CapturedConsole console;
        world.manager.handleMessage(row.frame);
        testsupport::runMainQueueUntilIdle();
        const auto lines = console.lines();
        // Has to stop the test on a mismatch, because the loop below indexes both lists by the
        // same counter. The first line logged is added to the message to show what came
        // unexpectedly.
        ASSERT_EQ(lines.size(), row.lines.size()) << row.why << (lines.empty() ? "" : ": " + lines[0]);
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(row.lines[i], 0), 0u) << row.why << ": " << lines[i];
        row.check(world);
    }
}

TEST(RenderNetworkMessagesTest, AForeignJobStateIsAnsweredWithAJobError)
{
    NetworkWorld world;
    // The answer is written to this socket, and only if the connection counts as up. While
    // disconnected it would be put in the queue instead.
    auto& socket = prepared(world);
    world.manager.setIsConnected(true);
    const QUuid foreign = QUuid::createUuid();
    testsupport::CapturedConsole console;
    world.manager.handleMessage(frame(Kavro::MessageType::jobState,
                                      QString(R"({"type":"jobStarted","jobID":"%1"})").arg(foreign.toString(QUuid::WithoutBraces)).toUtf8()));
    testsupport::runMainQueueUntilIdle();
    // QUuid prints lower-case letters, so the expected text is raised to upper case here.
    const std::string id = foreign.toString(QUuid::WithoutBraces).toUpper().toStdString();
    EXPECT_TRUE(console.contains("IGNORING: jobState update with wrong jobID: " + id));
    ASSERT_EQ(socket.written.size(), 1u);
    const auto envelope = Kavro::WebSocketMessage::decode(socket.written[0]);
    EXPECT_EQ(envelope.type, "jobError");
    const auto answer = Kavro::decodeMessageData<JobError>(envelope.data);
    EXPECT_EQ(answer.error, "gotJobStateWithWrongJobID");
    EXPECT_EQ(answer.error_message, "jobState received with wrong jobID");
    EXPECT_FALSE(answer.isFromWorker);
    EXPECT_EQ(answer.jobID, foreign);
    // Comparing QUuid values ignores case, so the check of jobID above cannot tell the two forms
    // apart. The decoded text is searched directly for the upper-case one.
    EXPECT_NE(envelope.data.indexOf(QByteArray::fromStdString(id)), -1) << "upper-case identifier";
    EXPECT_TRUE(world.worker.wrongJobIDs().isEmpty()) << "an answer flagged as not from a worker is not recorded";
}

TEST(RenderNetworkMessagesTest, OutboundErrorsAndTheBoundedLists)
{
    {  // 21 cancellations to a worker: 20 remain, newest first
        NetworkWorld world;
        world.worker.setRemoteWorkerModeIsOn(true);
        std::vector<QUuid> ids;
        for (int i = 0; i < 21; ++i) {
            ids.push_back(QUuid::createUuid());
            // The frames go in one after another and the queue is drained once at the end, so the
            // order of the kept list also shows that the updates run in the order of arrival.
            world.manager.handleMessage(errorFrame(jobError("artistCanceled", ids.back())));
        }
        testsupport::runMainQueueUntilIdle();
        const auto kept = world.worker.canceledJobIDs();
        // The size is asserted before front() and back(), which must not be called on an empty
        // list. With 21 entries and room for 20, ids[0] has dropped out and ids[1] is the oldest
        // left.
        ASSERT_EQ(kept.size(), 20);
        EXPECT_EQ(kept.front(), ids.back());
        EXPECT_EQ(kept.back(), ids[1]);
    }
    {  // while disconnected: the second frame replaces the first; a send that would close does nothing
        NetworkWorld world;
        auto& socket = prepared(world);
        world.manager.sendJobError(jobError("first", QUuid::createUuid()), false);
        const JobError second = jobError("second", QUuid::createUuid(), true);
        // Set before the second send, whose error is flagged as a worker's. Once connected, such
        // an error frees the image; while it merely waits in the queue, it must not.
        world.worker.setWorkingOnImageID(QUuid::createUuid());
        world.manager.sendJobError(second, false);
        EXPECT_EQ(world.manager.queuedMessage, errorFrame(second));
        EXPECT_TRUE(world.manager.socketIsConnecting());
        // Each of the two queued sends asks the socket to connect. The third, with its flag set to
        // true, leaves the socket, the queue and the console untouched.
        EXPECT_EQ(socket.connectCalls, 2);
        testsupport::CapturedConsole console;
        world.manager.sendJobError(jobError("third", QUuid::createUuid()), true);
        EXPECT_EQ(world.manager.queuedMessage, errorFrame(second));
        EXPECT_TRUE(console.lines().empty());
        testsupport::runMainQueueUntilIdle();
        EXPECT_TRUE(world.worker.workingOnImageID()) << "a queued error keeps the image in hand";
    }
    {  // connected: written once, queue cleared, a worker's error frees its image; the artist records wrong ids
        NetworkWorld world;
        auto& socket = prepared(world);
        world.manager.setIsConnected(true);
        // A frame still waiting when a direct send goes out is discarded and not written: the
        // socket sees only the two new frames and the queue ends up empty.
        world.manager.queuedMessage = QByteArray("old");
        world.worker.setWorkingOnImageID(QUuid::createUuid());
        const JobError wrong = jobError("gotJobResultWithWrongJobID", QUuid::createUuid(), true);
        world.manager.sendJobError(wrong, false);
        // The same error is sent twice on purpose. Both frames go out, while the list of wrong
        // identifiers takes the identifier once.
        world.manager.sendJobError(wrong, false);
        EXPECT_EQ(socket.written, (std::vector<QByteArray>{errorFrame(wrong), errorFrame(wrong)}));
        EXPECT_FALSE(world.manager.queuedMessage);
        EXPECT_EQ(world.worker.wrongJobIDs(), QList<QUuid>{wrong.jobID}) << "recorded once";
        testsupport::runMainQueueUntilIdle();
        EXPECT_FALSE(world.worker.workingOnImageID());
    }
}

TEST(RenderNetworkMessagesTest, TheJobResetRenewsTheJobAndLeavesTheOnDeviceRunAlone)
{
    NetworkWorld world;
    world.genIsRunning.setGenerationIsRunning(true);
    // The started and completed flags are set so that the last check can show that the reset
    // passes them by, as it does for the close codes above.
    world.job.setJobStarted(true);
    world.job.setJobCompleted(true);
    world.job.setJobRequest(jobRequest(1, {}));
    world.job.setGotAjobError(true);
    world.job.setJobModelID(QString("m"));
    const QUuid before = world.job.jobRequestID();
    world.manager.resetJobState();
    EXPECT_NE(world.job.jobRequestID(), before);
    // The three are joined with "or", so a single one left over fails the check.
    EXPECT_FALSE(world.job.jobRequest() || world.job.jobModelID() || world.job.gotAjobError());
    EXPECT_TRUE(world.genIsRunning.generationIsRunning()) << "an on-device run keeps its controls disabled";
    EXPECT_TRUE(world.job.jobStarted() && world.job.jobCompleted());
}

TEST(RenderNetworkMessagesTest, BadInputIsLoggedAndDropped)
{
    NetworkWorld world;
    world.manager.setIsConnected(true);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator random(7);
    std::vector<QByteArray> frames;
    for (int i = 0; i < 50; ++i) {
        // The upper bound of bounded() is exclusive: lengths run from 1 to 199 bytes, and an empty
        // frame does not occur.
        QByteArray bytes(int(random.bounded(1, 200)), '\0');
        for (char& byte : bytes)
            byte = char(random.bounded(256));
        frames.push_back(bytes);
    }
    frames.push_back(frame(Kavro::MessageType::jobState, "[]"));
    frames.push_back(frame(Kavro::MessageType::jobError, "\"text\""));
    frames.push_back(frame(Kavro::MessageType::balanceUpdate, R"({"tokensSettled":"1"})"));
    // toString() without an argument puts braces around the identifier. Type and identifier are
    // otherwise valid, so the braces alone make this record undecodable.
    frames.push_back(frame(Kavro::MessageType::jobState,
                           QString(R"({"type":"queued","jobID":"%1"})").arg(QUuid::createUuid().toString()).toUtf8()));
    // 10 MiB under an unknown type, given straight to handleMessage and so without passing the
    // socket's limit on message size.
    frames.push_back(frame("blob", QByteArray(10 * 1024 * 1024, 'x')));
    testsupport::CapturedConsole console;
    for (const QByteArray& bytes : frames)
        world.manager.handleMessage(bytes);
    testsupport::runMainQueueUntilIdle();
    // None of the records may have taken partial effect: no queue position from the braced
    // "queued", no balance from the number sent as a string.
    EXPECT_FALSE(world.job.jobQueuePosition());
    EXPECT_FALSE(world.balances.acctSettledKavroBalance());
    EXPECT_TRUE(world.worker.availableModelsInNemba().empty());
    // At least one line for each of the 50 random frames. The named records below have prefixes of
    // their own, such as "Failed to decode jobState", and do not add to this count.
    EXPECT_GE(countLines(console.lines(), "Failed to decode received data: "), 50u);
    // One comes from the list "[]" and the other from the identifier in braces.
    EXPECT_EQ(countLines(console.lines(), "Failed to decode jobState from received data: "), 2u) << "braces too";
    EXPECT_EQ(countLines(console.lines(), "Failed to decode jobError from received data: "), 1u);
    EXPECT_EQ(countLines(console.lines(), "Failed to decode BalanceUpdate from received data: "), 1u);
    EXPECT_EQ(countLines(console.lines(), "Unknown message type received."), 1u);
}

namespace {

// The client on a real socket to the python3-websockets peer, connected as an artist.
struct LoopbackNetwork {
    LoopbackNetwork()
        : endpoints(quint16(peer.url().port())),
          world([this](const Kavro::WebSocketRequest& request) {
              // Counting wraps the real factory, so a test can wait for the moment at which the
              // next client has been installed.
              ++made;
              return Kavro::QWebSocketClient::factory()(request);
          })
    {
        // connect() prepares a client and installs it on a later turn, and openSocket() then opens
        // that client. The wait in between is needed because before it there is no socket to open.
        world.manager.connect();
        testsupport::serveMainThreadUntil([&] { return world.manager.socket() != nullptr; });
        world.manager.openSocket();
        testsupport::serveMainThreadUntil([&] { return world.manager.isConnected(); });
    }

    // Sends a frame from the peer and serves the main thread until `done` holds.
    void fromPeer(const QByteArray& frame, const std::function<bool()>& done)
    {
        // The peer takes its orders as text, so the frame travels as Base64 and the peer sends the
        // decoded bytes.
        peer.send("binary " + frame.toBase64());
        testsupport::serveMainThreadUntil(done);
    }

    // The order of the members matters. The endpoints need the port of the running peer, and the
    // factory given to world counts in made, so both must exist first. On destruction world goes
    // first, while the peer is still there.
    testsupport::WebSocketPeer peer;
    testsupport::LoopbackEndpoints endpoints;
    int made = 0;  // clients installed so far
    NetworkWorld world;
};

}  // namespace

TEST(RenderNetworkLoopbackTest, ServerFramesChangeStateAndAForeignJobIsAnsweredOnce)
{
    LoopbackNetwork net;
    NetworkWorld& world = net.world;
    ASSERT_TRUE(world.manager.isConnected());
    // The peer's first line records the connection itself, which is why the answer to the foreign
    // job is looked up at index 1 below.
    ASSERT_EQ(net.peer.lines(1).size(), 1);

    net.fromPeer(frame(Kavro::MessageType::nembaModels, R"({"coreml-x":2})"),
                 [&] { return world.worker.availableModelsInNemba().size() == 1; });
    EXPECT_TRUE(world.worker.shouldSelectNembaDefaultModel());

    const QUuid foreign = QUuid::createUuid();
    net.fromPeer(frame(Kavro::MessageType::jobState,
                       QString(R"({"type":"jobStarted","jobID":"%1"})").arg(foreign.toString(QUuid::WithoutBraces)).toUtf8()),
                 [&] { return net.peer.linesSoFar().size() >= 2; });
    const QString answerLine = net.peer.lines(2).at(1);
    ASSERT_TRUE(answerLine.startsWith("BINARY ")) << answerLine.toStdString();
    // Seven characters are the length of "BINARY ". There are two layers of Base64: the peer's
    // around the whole frame and, one line further down, the envelope's around its data.
    const auto envelope = QJsonDocument::fromJson(QByteArray::fromBase64(answerLine.mid(7).toLatin1())).object();
    EXPECT_EQ(envelope.value("type").toString(), "jobError");
    const auto inner = QJsonDocument::fromJson(QByteArray::fromBase64(envelope.value("data").toString().toLatin1())).object();
    EXPECT_EQ(inner.value("jobID").toString(), foreign.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(inner.value("isFromWorker"), QJsonValue(false));
    EXPECT_EQ(inner.value("error").toString(), "gotJobStateWithWrongJobID");

    // Code 4004 raises the peer-closed flag but leaves the real socket open: the balance update
    // sent next still arrives.
    net.fromPeer(errorFrame(jobError("4004", foreign)), [&] { return world.manager.peerClosed(); });
    EXPECT_EQ(world.socketError.errorMessage(), "The model is not currently supported by any workers.");

    net.fromPeer(frame(Kavro::MessageType::balanceUpdate,
                       R"({"tokensSettled":10,"tokenCreditsPending":5,"tokenDebitsPending":2})"),
                 [&] { return world.balances.acctKavroBalance().has_value(); });
    // 12.0 equals the settled 10 plus the pending debits of 2. The table above expects the same
    // value from a message that also carries a tokensSettledNet of 12.5.
    EXPECT_EQ(world.balances.acctKavroBalance(), 12.0);
    EXPECT_EQ(net.peer.linesSoFar().size(), 2) << "the foreign job was answered once";

    testsupport::CapturedConsole console;
    net.peer.send("close 4021 logged out");
    // Waiting for the wallet line means that the logout has run to its end, so the flags below are
    // final.
    testsupport::serveMainThreadUntil([&] { return console.contains("Error retrieving wallet address from Keychain"); });
    EXPECT_TRUE(console.contains("Error 4021: logged out"));
    EXPECT_TRUE(world.manager.userDidDisconnect());
    EXPECT_FALSE(world.manager.isAttemptingReconnect());
    // Well past 5 and 12 s, the times at which the two kinds of series make their first attempt.
    world.scheduler.advance(120s);
    EXPECT_FALSE(console.contains("Attempting reconnect"));
}

TEST(RenderNetworkLoopbackTest, AFloodOfTextFramesKeepsTheConsoleBoundedAndTheMainThreadTurning)
{
    LoopbackNetwork net;
    NetworkWorld& world = net.world;
    struct Row {
        const char* why;
        int count;
        int size;
    };
    const std::vector<Row> rows = {
        {"many small frames, hundreds of them in one read of the socket", 3000, 100},
        {"large frames", 40, 1'000'000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Counts the frames handled between two firings of a main-thread timer that is due at
        // every turn of the event loop.
        int frames = 0;
        int framesSinceTick = 0;
        int mostFramesBetweenTicks = 0;
        int ticks = 0;
        std::vector<std::string> lines;
        // The sink sees each console line as it is written, which lets it count frames between
        // timer firings. It refers to variables of this pass of the loop, so the previous sink has
        // to be put back before the pass ends.
        auto previous = Kavro::setConsoleSink([&](const std::string& line) {
            if (line.rfind("IN: text: ", 0) != 0)
                return;
            lines.push_back(line);
            ++frames;
            // Raised before the maximum is taken, so the current frame is included. The timer sets
            // the count back to zero.
            mostFramesBetweenTicks = std::max(mostFramesBetweenTicks, ++framesSinceTick);
        });
        QTimer everyTurn;
        QObject::connect(&everyTurn, &QTimer::timeout, [&] {
            ++ticks;
            framesSinceTick = 0;
        });
        // An interval of 0 makes the timer due on each turn of the event loop. If the client
        // handled the whole flood in one turn, the timer could not fire in between and the maximum
        // would reach row.count.
        everyTurn.start(0);
        net.peer.send(QStringLiteral("flood %1 %2").arg(row.count).arg(row.size).toUtf8());
        testsupport::serveMainThreadUntil([&] { return frames == row.count; });
        everyTurn.stop();
        testsupport::runMainQueueUntilIdle();
        Kavro::setConsoleSink(std::move(previous));

        EXPECT_GT(ticks, 1);
        // One batch may end just after the timer fires and the next begin before it fires again,
        // so up to two full batches between firings are allowed.
        EXPECT_LE(mostFramesBetweenTicks, 2 * Kavro::QWebSocketClient::maximumEventsPerTurn);
        // The doubled backslashes stand for visible text: escape, bell, carriage return and line
        // feed must come out as "\x1b", "\x07", "\x0d" and "\x0a". A raw line break would let a
        // frame start a line of its own in the console.
        const std::string escapedLead = "IN: text: \\x1b]0;owned\\x07\\x0d\\x0aforged ";
        for (const std::string& line : {lines.front(), lines.back()}) {
            EXPECT_EQ(line.rfind(escapedLead, 0), 0u) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos);
            EXPECT_LE(line.size(), 300u) << "a short prefix and the length, never the whole frame";
        }
        // The 100-character frames are not expected to state their length. With 1,000,000
        // characters the line must end its short prefix with "(1000000 characters)".
        if (row.size > 200) {
            EXPECT_NE(lines.back().find("(" + std::to_string(row.size) + " characters)"), std::string::npos) << lines.back();
        }
        const QString console = world.worker.consoleTxt();
        EXPECT_LE(console.size(), Kavro::RemoteWorkerSettings::maximumConsoleLength);
        // Text is dropped from the front once the limit is exceeded. Starting with the line mark
        // shows that the cut falls between lines and not inside one.
        EXPECT_TRUE(console.startsWith(QStringLiteral("‣ "))) << "whole lines are dropped";
        // The newest line survives the cut. The console text lacks the "IN: text: " lead of the
        // log, so it is taken off before the comparison.
        EXPECT_TRUE(console.endsWith(QString::fromStdString(lines.back().substr(std::string("IN: text: ").size()))));
    }
    EXPECT_TRUE(world.manager.isConnected());
}

TEST(RenderNetworkLoopbackTest, MessagesTheClientDoesNotReadAreSkippedUnreadAndOneAboveTheBoundClosesTheConnection)
{
    LoopbackNetwork net;
    NetworkWorld& world = net.world;
    // A body of "!" is no Base64: a message whose body were decoded would say "Failed to decode".
    struct Row {
        // The fill character is repeated to make up the body, and a null line means that the row
        // expects neither of the two messages counted below.
        const char* why;
        const char* type;
        int count;
        int size;
        char fill;
        const char* line;  // logged once per message, or nothing logged
    };
    const std::vector<Row> rows = {
        {"unknown types are skipped without reading their body", "renderHint", 300, 1000, '!',
         "Unknown message type received."},
        {"large unknown messages alike", "renderHint", 30, 1'400'000, '!', "Unknown message type received."},
        {"job requests and results are dropped unread, whatever their size", "jobResult", 10, 1'400'000, '!', nullptr},
        {"a record the client reads is never megabytes: refused unread", "balanceUpdate", 3, 2'000'000, 'A',
         "Failed to decode received data: "},
    };
    // Grows by one with each row, so the balance awaited is a new value each time. A fixed one
    // would already be there from the row before and end the wait at once.
    double settled = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<std::string> lines;
        auto previous = Kavro::setConsoleSink([&](const std::string& line) { lines.push_back(line); });
        int ticks = 0;
        QTimer everyTurn;
        QObject::connect(&everyTurn, &QTimer::timeout, [&] { ++ticks; });
        everyTurn.start(0);
        // The next message the client reads still arrives, after all of them.
        settled += 1;
        const QByteArray next = frame(Kavro::MessageType::balanceUpdate, QString(R"({"tokensSettled":%1})").arg(settled).toUtf8());
        net.peer.send(QStringLiteral("envelopes %1 %2 %3 %4 %5")
                          .arg(row.count)
                          .arg(row.type)
                          .arg(row.size)
                          .arg(row.fill)
                          .arg(QString::fromLatin1(next.toBase64()))
                          .toUtf8());
        // A WebSocket connection keeps the order of its messages. Once the balance sent last has
        // arrived, the whole batch before it has been dealt with.
        testsupport::serveMainThreadUntil([&] { return world.balances.acctSettledKavroBalance() == settled; });
        everyTurn.stop();
        Kavro::setConsoleSink(std::move(previous));

        EXPECT_GT(ticks, 1) << "a main-thread timer fires while they come";
        const auto count = [&](const std::string& start) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
        };
        // The count must be zero for unknown types and for job results, whose "!" bodies would
        // fail to decode if they were read. For the oversized balance updates it must be one per
        // message.
        EXPECT_EQ(count("Failed to decode received data: "), row.line && std::string(row.line).rfind("Failed", 0) == 0 ? row.count : 0);
        EXPECT_EQ(count("Unknown message type received."), row.line && std::string(row.line).rfind("Unknown", 0) == 0 ? row.count : 0);
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), 2000u) << "a frame is never printed whole";
    }
    ASSERT_TRUE(world.manager.isConnected());

    testsupport::CapturedConsole console;
    // The body alone is as large as the limit, and the envelope around it takes the message over.
    // No further message follows, because the connection is expected to close.
    net.peer.send(QStringLiteral("envelopes 1 renderHint %1 A").arg(Kavro::QWebSocketClient::defaultMaximumMessageSize).toUtf8());
    testsupport::serveMainThreadUntil([&] { return !world.manager.isConnected(); });
    // 1009 is the standard WebSocket close code for a message that is too big. It has no fixed
    // text, so the user sees the general form with the code.
    EXPECT_TRUE(world.socketError.errorMessage().startsWith("Error 1009")) << world.socketError.errorMessage().toStdString();
    EXPECT_FALSE(console.contains("Unknown message type received.")) << "a message above the bound is never handed on";
}

TEST(RenderNetworkLoopbackTest, ADropWithoutCloseFrameStartsASeriesThatReconnects)
{
    LoopbackNetwork net;
    NetworkWorld& world = net.world;
    // Without an installed model a closed peer starts no series, so this has to be set before the
    // drop.
    world.installedModels = {"coreml-x"};
    ASSERT_EQ(net.peer.lines(1).size(), 1);
    net.peer.send("drop");
    // The peer-closed step prepares a client, then the scheduling step 4 s later prepares
    // another; the first attempt of a server-initiated series opens that one 8 s later.
    testsupport::serveMainThreadUntil([&] { return world.manager.isAttemptingReconnect() && net.made == 2; });
    EXPECT_TRUE(world.manager.peerClosed());
    EXPECT_FALSE(world.manager.isConnected());
    // The reconnection runs on virtual time but the sockets on real time, so steps of the clock
    // alternate with waits. The 8 s may pass only after the third client is installed, because the
    // attempt opens that one.
    world.scheduler.advance(4s);
    testsupport::serveMainThreadUntil([&] { return net.made == 3; });
    world.scheduler.advance(8s);
    testsupport::serveMainThreadUntil([&] { return world.manager.isConnected(); });
    EXPECT_TRUE(world.manager.isConnected());
    // A successful connection ends the series and clears the attempt counter, so a later drop
    // starts again from the first delay.
    EXPECT_FALSE(world.manager.isAttemptingReconnect());
    EXPECT_EQ(world.manager.reconnectionAttempts, 0);
    // The last line being a second "CONNECT" shows that the new client really reached the peer,
    // and not just that the flags on this side changed.
    const QStringList lines = net.peer.lines(3);
    EXPECT_TRUE(lines.last().startsWith("CONNECT ")) << lines.join('\n').toStdString();
}
