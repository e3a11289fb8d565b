#include "core/engine/ImageHelpers.h"
#include "core/network/JobRecords.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/account/RestReplies.h"


#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Kavro;

namespace {

const char* const jobUuidLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const jobUuidUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

OrderedJson parse(std::string_view text) { return parseJsonDocument(text); }

// The key path a decode fails on, or "" when it succeeds.
template <class Decode>
std::string failure(Decode decode)
{
    try {
        decode();
    } catch (const JsonCodingError& error) {
        return error.path().empty() ? "<document>" : error.path();
    }
    return "";
}

ImageHandle testImage(int width = 2, int height = 2)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(40 * x, 200, 30 * y));
    return std::make_shared<const QImage>(std::move(image));
}

QByteArray bytesOfBase64(const OrderedJson& value) { return *strictBase64Decode(value.get<std::string>()); }

// Runs Debian's python3 on `script` with `input` on standard input; its standard output.
std::string runPython(const std::string& script, const QByteArray& input)
{
    QProcess python;
    python.start("/usr/bin/python3", {"-c", QString::fromStdString(script)});
    python.write(input);
    python.closeWriteChannel();
    python.waitForFinished(60'000);
    return python.readAllStandardOutput().trimmed().toStdString();
}

}  // namespace

TEST(RenderNetworkSocketRecords, DecodeTable)
{
    struct Row {
        const char* why;
        std::function<void()> decode;
        std::string failingKey;  // "" when the decode succeeds
    };
    const std::string job = std::string("\"jobID\":\"") + jobUuidLower + "\"";
    const std::string error = R"({"isFromWorker":true,"error_message":"m","error":"4002",)" + job;
    const Row rows[] = {
        {"JobError without imgID", [&] { EXPECT_FALSE(JobError::fromJson(parse(error + "}")).imgID); }, ""},
        {"JobError with imgID null", [&] { EXPECT_FALSE(JobError::fromJson(parse(error + R"(,"imgID":null})")).imgID); }, ""},
        {"JobError with imgID in braces",
         [&] { JobError::fromJson(parse(error + R"(,"imgID":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})")); }, "imgID"},
        {"JobError whose isFromWorker is 1", [&] { JobError::fromJson(parse(R"({"isFromWorker":1})")); }, "isFromWorker"},
        {"BalanceUpdate from {}",
         [] {
             const auto update = BalanceUpdate::fromJson(parse("{}"));
             EXPECT_FALSE(update.tokensSettled || update.tokenCreditsPending || update.tokenDebitsPending ||
                          update.tokensSettledNet);
         },
         ""},
        {"BalanceUpdate with a text amount", [] { BalanceUpdate::fromJson(parse(R"({"tokensSettledNet":"1"})")); },
         "tokensSettledNet"},
        {"an unknown job-state word",
         [&] { EXPECT_EQ(JobStateMessage::fromJson(parse("{\"type\":\"paused\"," + job + "}")).type, "paused"); }, ""},
        {"a job state without jobID", [] { JobStateMessage::fromJson(parse(R"({"type":"queued"})")); }, "jobID"},
        {"queuePosition 2.0 is an integer",
         [&] { EXPECT_EQ(JobStateMessage::fromJson(parse("{\"type\":\"queued\",\"queuePosition\":2.0," + job + "}")).queuePosition, 2); },
         ""},
        {"NembaModel count 2.5", [] { NembaModel::fromJson(parse(R"({"modelID":"m","availableCount":2.5})")); }, "availableCount"},
        {"envelope without type", [] { WebSocketMessage::decode(R"({"data":"e30="})"); }, "type"},
        {"envelope with unpadded data", [] { WebSocketMessage::decode(R"({"type":"jobState","data":"e30"})"); }, "data"},
        {"envelope with non-Base64 data", [] { WebSocketMessage::decode(R"({"type":"jobState","data":"{}"})"); }, "data"},
        {"an array at the top", [] { WebSocketMessage::decode("[]"); }, "<document>"},
        {"an empty frame", [] { WebSocketMessage::decode(""); }, "<document>"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(failure(row.decode), row.failingKey) << row.why;
}

TEST(RenderNetworkSocketRecords, EnvelopeIsCompactEscapesSlashesAndWritesUpperCaseUuids)
{
    JobError error{false, "a/b", "gotJobStateWithWrongJobID", *uuidFromText(jobUuidLower), std::nullopt};
    const WebSocketMessage message = makeMessage(MessageType::jobError, error);
    EXPECT_EQ(message.data.toStdString(),
              std::string(R"({"isFromWorker":false,"error_message":"a\/b","error":"gotJobStateWithWrongJobID","jobID":")") +
                  jobUuidUpper + "\"}");
    const QByteArray frame = message.encode();
    EXPECT_TRUE(frame.startsWith(R"({"type":"jobError","data":")")) << frame.toStdString();

    const WebSocketMessage decoded = WebSocketMessage::decode(frame);
    EXPECT_EQ(decoded.type, "jobError");
    const JobError back = decodeMessageData<JobError>(decoded.data);
    EXPECT_EQ(back.error_message, "a/b");
    EXPECT_EQ(back.jobID, error.jobID);
    EXPECT_FALSE(back.imgID);

    // An independent reader: Python's json and its strict Base64 decoder.
    const std::string script = R"(
import base64, json, sys
frame = json.loads(sys.stdin.buffer.read())
inner = json.loads(base64.b64decode(frame['data'], validate=True))
print(sorted(frame) == ['data', 'type'] and frame['type'] == 'jobError' and inner == {
    'isFromWorker': False, 'error_message': 'a/b', 'error': 'gotJobStateWithWrongJobID',
    'jobID': ')" + std::string(jobUuidUpper) + R"('})
)";
    EXPECT_EQ(runPython(script, frame), "True");
}

TEST(RenderNetworkJobRecords, ProgressImagesKeepTheirPositionsAndFollowWorkerMode)
{
    JobProgress progress{3, 20, {testImage(), nullptr}, *uuidFromText(jobUuidLower), std::nullopt};
    for (const bool workerMode : {false, true}) {
        const OrderedJson json = progress.toJson([&] { return workerMode; });
        ASSERT_EQ(json["currentImages"].size(), 2u);
        EXPECT_TRUE(json["currentImages"][1].is_null());
        EXPECT_FALSE(json.contains("imgID"));
        const QByteArray bytes = bytesOfBase64(json["currentImages"][0]);
        if (workerMode) {
            EXPECT_TRUE(bytes.startsWith("\xFF\xD8")) << "JPEG start-of-image marker";
            QProcess identify;
            identify.start("identify", {"-format", "%Q", "-"});
            identify.write(bytes);
            identify.closeWriteChannel();
            identify.waitForFinished(60'000);
            const int quality = identify.readAllStandardOutput().trimmed().toInt();
            EXPECT_NEAR(quality, 10, 2) << "JPEG quality as ImageMagick estimates it";
        } else {
            EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n"));
        }
        const JobProgress back = JobProgress::fromJson(parse(compactJsonText(json)));
        ASSERT_EQ(back.currentImages.size(), 2u);
        ASSERT_TRUE(back.currentImages[0]);
        EXPECT_EQ(back.currentImages[0]->size(), QSize(2, 2));
        EXPECT_FALSE(back.currentImages[1]);
        EXPECT_EQ(back.jobID, progress.jobID);
    }
    const OrderedJson pngOnly = progress.toJson({});
    EXPECT_EQ(bytesOfBase64(pngOnly["currentImages"][0]), *pngData(*progress.currentImages[0]))
        << "lossless";

    progress.currentImages.clear();
    EXPECT_EQ(compactJsonText(progress.toJson({})),
              std::string(R"({"step":3,"stepCount":20,"currentImages":[],"jobID":")") + jobUuidUpper + "\"}");
}

TEST(RenderNetworkJobRecords, DecodeTable)
{
    const std::string result = std::string(R"("performedStepCount":20,"userCanceled":false,"triggeredNSFWFilter":false,"jobID":")") +
                               jobUuidLower + "\"";
    const std::string gif = base64Text(QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
    struct Row {
        const char* why;
        std::function<void()> decode;
        std::string failingKey;
    };
    const Row rows[] = {
        {"an image that is a number reads without image",
         [&] { EXPECT_FALSE(JobResult::fromJson(parse(R"({"image":5,"lastSeed":1,)" + result + "}")).image); }, ""},
        {"an image with bad Base64 reads without image",
         [&] { EXPECT_FALSE(JobResult::fromJson(parse(R"({"image":"@@","lastSeed":1,)" + result + "}")).image); }, ""},
        {"lastSeed 4294967295", [&] { EXPECT_EQ(JobResult::fromJson(parse(R"({"lastSeed":4294967295,)" + result + "}")).lastSeed, 4294967295u); }, ""},
        {"lastSeed -1", [&] { JobResult::fromJson(parse(R"({"lastSeed":-1,)" + result + "}")); }, "lastSeed"},
        {"lastSeed 2^32", [&] { JobResultMessage::fromJson(parse(R"({"lastSeed":4294967296,)" + result + "}")); }, "lastSeed"},
        {"the first failing key in reading order", [] { JobResultMessage::fromJson(parse(R"({"jobID":"x","userCanceled":1})")); }, "lastSeed"},
        {"a progress message lacking hasImage and step",
         [&] { JobProgressMessage::fromJson(parse(R"({"stepCount":1,"jobID":"x"})")); }, "hasImage"},
        {"currentImages is read first", [] { JobProgress::fromJson(parse(R"({"step":"x"})")); }, "currentImages"},
        {"a GIF preview is none, the list keeps its length",
         [&] {
             const auto progress = JobProgress::fromJson(
                 parse(R"({"currentImages":[")" + gif + R"(",null],"step":1,"stepCount":2,"jobID":")" + jobUuidLower + "\"}"));
             EXPECT_EQ(progress.currentImages.size(), 2u);
             EXPECT_FALSE(progress.currentImages[0]);
         },
         ""},
        {"a preview that is a number", [] { JobProgress::fromJson(parse(R"({"currentImages":[1]})")); }, "currentImages[0]"},
        {"imgID null", [&] { EXPECT_FALSE(JobResultMessage::fromJson(parse(R"({"lastSeed":1,"imgID":null,)" + result + "}")).imgID); }, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(failure(row.decode), row.failingKey) << row.why;
}

TEST(RenderNetworkJobRecords, ResultsWriteTheirKeysInOrderAndRefuseNonFiniteNumbers)
{
    JobResult result;
    result.jobID = *uuidFromText(jobUuidLower);
    result.lastSeed = 7;
    result.interval = 1.5;
    EXPECT_EQ(compactJsonText(result.toJson()),
              std::string(R"({"lastSeed":7,"interval":1.5,"performedStepCount":0,"userCanceled":false,"triggeredNSFWFilter":false,"jobID":")") +
                  jobUuidUpper + "\"}");
    result.image = testImage(3, 2);
    const OrderedJson withImage = result.toJson();
    EXPECT_EQ(withImage.begin().key(), "image");
    EXPECT_EQ(JobResult::fromJson(withImage).image->size(), QSize(3, 2));

    result.interval = std::nan("");
    EXPECT_EQ(failure([&] { result.toJson(); }), "interval");
    JobResultMessage message;
    message.itsPerSecond = INFINITY;
    EXPECT_EQ(failure([&] { message.toJson(); }), "itsPerSecond");
}

TEST(RenderNetworkRestReplies, DecodeTable)
{
    using RestCoding::decodeReply;
    struct Row {
        const char* why;
        std::function<void()> decode;
        std::string failingKey;
    };
    const Row rows[] = {
        {"{} leaves every part absent",
         [] {
             const auto reply = decodeReply<JobEstimateData>("{}");
             EXPECT_FALSE(reply.request || reply.rate || reply.quote);
         },
         ""},
        {"an error body leaves every part absent",
         [] {
             const auto reply = decodeReply<StatusJobsData>(R"({"message":"x"})");
             EXPECT_FALSE(reply.jobs);
         },
         ""},
        {"imageCount as text", [] { decodeReply<JobEstimateData>(R"({"request":{"imageCount":"2"}})"); }, "request.imageCount"},
        {"imageCount 2.5", [] { decodeReply<JobEstimateData>(R"({"request":{"imageCount":2.5}})"); }, "request.imageCount"},
        {"imageCount 2.0 is 2",
         [] { EXPECT_EQ(decodeReply<JobEstimateData>(R"({"request":{"imageCount":2.0}})").request->imageCount, 2); }, ""},
        {"cnEnabled 1", [] { decodeReply<JobEstimateData>(R"({"request":{"cnEnabled":1}})"); }, "request.cnEnabled"},
        {"rate as an array", [] { decodeReply<JobEstimateData>(R"({"rate":[]})"); }, "rate"},
        {"quote null is absent", [] { EXPECT_FALSE(decodeReply<JobEstimateData>(R"({"quote":null})").quote); }, ""},
        {"a whole cost is a number",
         [] { EXPECT_EQ(decodeReply<JobEstimateData>(R"({"quote":{"job":{"costInToken":3}}})").quote->job->costInToken, 3.0); }, ""},
        {"estimate rate keeps its own spelling",
         [] {
             const auto reply = decodeReply<JobEstimateData>(R"({"rate":{"tokenMarkePriceUSD":1}})");
             EXPECT_FALSE(reply.rate->tokenMarketPriceUSD);
         },
         ""},
        {"status-jobs rate keeps its own spelling",
         [] {
             const auto reply = decodeReply<StatusJobsData>(
                 R"({"jobs":[{"parentRequest":{"costEstimate":{"rate":{"tokenMarketPriceUSD":1,"network":"n"}}}}]})");
             const auto& rate = *reply.jobs->at(0).parentRequest->costEstimate->rate;
             EXPECT_FALSE(rate.tokenMarkePriceUSD);
             EXPECT_EQ(rate.network, "n");
         },
         ""},
        {"null jobs are dropped",
         [] {
             const auto reply = decodeReply<StatusJobsData>(R"({"jobs":[null,{"id":"j","createTime":5},null]})");
             ASSERT_EQ(reply.jobs->size(), 1u);
             EXPECT_EQ(reply.jobs->at(0).id, "j");
             EXPECT_EQ(reply.jobs->at(0).createTime, 5);
         },
         ""},
        {"[] is present and empty", [] { EXPECT_EQ(decodeReply<StatusJobsData>(R"({"jobs":[]})").jobs->size(), 0u); }, ""},
        {"jobs null is absent", [] { EXPECT_FALSE(decodeReply<StatusJobsData>(R"({"jobs":null})").jobs); }, ""},
        {"jobs as an object", [] { decodeReply<StatusJobsData>(R"({"jobs":{}})"); }, "jobs"},
        {"a job that is a number", [] { decodeReply<StatusJobsData>(R"({"jobs":[{},7]})"); }, "jobs[1]"},
        {"createTime as text", [] { decodeReply<StatusJobsData>(R"({"jobs":[{},{},{"createTime":"1"}]})"); }, "jobs[2].createTime"},
        {"triggeredNSFWFilter 1", [] { decodeReply<StatusJobsData>(R"({"jobs":[{"triggeredNSFWFilter":1}]})"); }, "jobs[0].triggeredNSFWFilter"},
        {"parentRequest as text", [] { decodeReply<StatusJobsData>(R"({"jobs":[{"parentRequest":"p"}]})"); }, "jobs[0].parentRequest"},
        {"calculatedStepCount 1.5",
         [] { decodeReply<StatusJobsData>(R"({"jobs":[{"parentRequest":{"costEstimate":{"quote":{"job":{"calculatedStepCount":1.5}}}}}]})"); },
         "jobs[0].parentRequest.costEstimate.quote.job.calculatedStepCount"},
        {"a counter as text", [] { decodeReply<ClientStatsData>(R"({"ulogin":"1"})"); }, "ulogin"},
        {"a counter null is absent", [] { EXPECT_FALSE(decodeReply<ClientStatsData>(R"({"ulogin":null})").ulogin); }, ""},
        {"a whole amount",
         [] { EXPECT_EQ(decodeReply<ClientStatsData>(R"({"renderUSDCompleteWorker":3})").renderUSDCompleteWorker, 3.0); }, ""},
        {"an array at the top", [] { decodeReply<ClientStatsData>("[]"); }, "<document>"},
        {"not JSON", [] { decodeReply<ClientStatsData>("<html>"); }, "<document>"},
        {"an empty body", [] { decodeReply<JobEstimateData>(""); }, "<document>"},
        {"100,000 levels", [] { decodeReply<JobEstimateData>(QByteArray(100'000, '{')); }, "<document>"},
        {"rewards: an empty list", [] { EXPECT_TRUE(RewardsData::decode(R"({"rewards":[]})").rewards.empty()); }, ""},
        {"rewards: {}", [] { RewardsData::decode("{}"); }, "rewards"},
        {"rewards: null", [] { RewardsData::decode(R"({"rewards":null})"); }, "rewards"},
        {"rewards: a null element", [] { RewardsData::decode(R"({"rewards":[null]})"); }, "rewards[0]"},
        {"rewards: \"Instant\"",
         [] { RewardsData::decode(R"({"rewards":[{"id":"r","type":"Instant","title":"t","description":"d","unclaimedAmount":1}]})"); },
         "rewards[0].type"},
        {"rewards: missing description",
         [] { RewardsData::decode(R"({"rewards":[{"id":"r","type":"instant","title":"t","unclaimedAmount":1}]})"); },
         "rewards[0].description"},
        {"rewards: amount 1.5",
         [] { RewardsData::decode(R"({"rewards":[{"id":"r","type":"instant","title":"t","description":"d","unclaimedAmount":1.5}]})"); },
         "rewards[0].unclaimedAmount"},
        {"rewards: instant",
         [] {
             const auto data = RewardsData::decode(
                 R"({"x":1,"rewards":[{"id":"r","type":"instant","title":"t","description":"d","unclaimedAmount":2.0,"y":0}]})");
             EXPECT_EQ(data.rewards.at(0).type, RewardsData::RewardType::instant);
             EXPECT_EQ(data.rewards.at(0).unclaimedAmount, 2);
         },
         ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(failure(row.decode), row.failingKey) << row.why;
}

TEST(RenderNetworkRestReplies, EncodingWritesOnlyPresentFields)
{
    JobEstimateData estimate;
    estimate.quote.emplace().project.emplace().costInToken = 3.25;
    EXPECT_EQ(RestCoding::encodeReply(estimate).toStdString(), R"({"quote":{"project":{"costInToken":3.25}}})");

    StatusJobsData jobs;
    jobs.jobs.emplace().emplace_back().id = "j";
    EXPECT_EQ(RestCoding::encodeReply(jobs).toStdString(), R"({"jobs":[{"id":"j"}]})");

    ClientStatsData stats;
    stats.jobCompleteWorker = 4;
    EXPECT_EQ(RestCoding::encodeReply(stats).toStdString(), R"({"jobCompleteWorker":4})");

    RewardsData rewards{{{"r", RewardsData::RewardType::conditioned, "t", "d", 5}}};
    EXPECT_EQ(compactJsonText(rewards.toJson()),
              R"({"rewards":[{"id":"r","type":"conditioned","title":"t","description":"d","unclaimedAmount":5}]})");

    stats.renderSecCompleteArtist = NAN;
    EXPECT_EQ(failure([&] { RestCoding::encodeReply(stats); }), "renderSecCompleteArtist");
}

// Every fixture, mutated many ways: each mutant decodes or fails with a JsonCodingError.
TEST(RenderNetworkRecordsMutation, EveryMutantDecodesOrFailsCleanly)
{
    const std::string job = std::string("\"jobID\":\"") + jobUuidLower + "\"";
    const std::vector<std::pair<std::string, std::function<void(const QByteArray&)>>> fixtures = {
        {R"({"type":"jobState","data":"e30="})", [](const QByteArray& text) { WebSocketMessage::decode(text); }},
        {R"({"isFromWorker":true,"error_message":"m","error":"4002","imgID":null,)" + job + "}",
         [](const QByteArray& text) { decodeMessageData<JobError>(text); }},
        {R"({"type":"queued","queuePosition":3,)" + job + "}", [](const QByteArray& text) { decodeMessageData<JobStateMessage>(text); }},
        {R"({"tokensSettled":1.5,"tokensSettledNet":-2})", [](const QByteArray& text) { decodeMessageData<BalanceUpdate>(text); }},
        {R"({"currentImages":[null,"iVBORw0KGgo="],"step":1,"stepCount":2,)" + job + "}",
         [](const QByteArray& text) { JobProgress::fromJson(parseSocketJson(text)); }},
        {R"({"hasImage":true,"step":1,"stepCount":2,)" + job + "}",
         [](const QByteArray& text) { JobProgressMessage::fromJson(parseSocketJson(text)); }},
        {R"({"image":"iVBORw0KGgo=","lastSeed":9,"interval":0.5,"performedStepCount":2,"userCanceled":false,"itsPerSecond":3,"triggeredNSFWFilter":true,)" +
             job + "}",
         [](const QByteArray& text) { JobResult::fromJson(parseSocketJson(text)); }},
        {R"({"request":{"model":"m","imageCount":2,"cnEnabled":true},"rate":{"tokenMarketPriceUSD":0.1},"quote":{"model":{"weight":1},"job":{"costInUSD":2},"project":{"costInToken":3}}})",
         [](const QByteArray& text) { RestCoding::decodeReply<JobEstimateData>(text); }},
        {R"({"jobs":[null,{"id":"j","worker":{"id":"w"},"createTime":1,"performedSteps":20,"isTest":false,"parentRequest":{"artist":{"id":"a"},"model":{"id":"m","name":"n"},"costEstimate":{"rate":{"network":"x"},"quote":{"job":{"calculatedStepCount":4}}}}}]})",
         [](const QByteArray& text) { RestCoding::decodeReply<StatusJobsData>(text); }},
        {R"({"ulogin":1,"renderUSDCompleteWorker":2.5})", [](const QByteArray& text) { RestCoding::decodeReply<ClientStatsData>(text); }},
        {R"({"rewards":[{"id":"r","type":"instant","title":"t","description":"d","unclaimedAmount":1}]})",
         [](const QByteArray& text) { RewardsData::decode(text); }},
    };
    std::mt19937 random(20261214);
    int decoded = 0;
    int failed = 0;
    for (const auto& [fixture, decode] : fixtures) {
        ASSERT_NO_THROW(decode(QByteArray::fromStdString(fixture))) << fixture;
        for (int round = 0; round < 400; ++round) {
            std::string mutant = fixture;
            switch (round % 6) {
            case 0:  // truncation
                mutant.resize(random() % mutant.size());
                break;
            case 1:  // byte flips
                for (int flips = 1 + int(random() % 3); flips > 0; --flips)
                    mutant[random() % mutant.size()] ^= char(1 << (random() % 8));
                break;
            case 2:  // deep nesting in place of a value
                mutant.insert(mutant.find(':') + 1, std::string(20'000 + random() % 80'000, '['));
                break;
            case 3: {  // a huge number in place of a digit
                const auto digit = mutant.find_first_of("0123456789");
                if (digit != std::string::npos)
                    mutant.replace(digit, 1, round % 12 == 3 ? "1e400" : "184467440737095516160000");
                break;
            }
            case 4:  // non-UTF-8 bytes
                mutant.insert(random() % mutant.size(), "\xC3\x28\xFF");
                break;
            case 5:  // a key's value replaced by another type
                mutant.replace(mutant.find(':') + 1, 1, round % 12 == 5 ? "null," : "[],");
                break;
            }
            try {
                decode(QByteArray::fromStdString(mutant));
                ++decoded;
            } catch (const JsonCodingError&) {
                ++failed;
            }
        }
    }
    EXPECT_GT(decoded, 0);
    EXPECT_GT(failed, 0);
}
