/*
 * Declares the reply records and the templates that convert them from and to JSON. Each
 * optional-field record names its keys in one static function, which takes a visitor: Reader fills
 * the fields from an object, Writer puts the present ones into an object, and both recurse into
 * nested records and lists. The decodeReply and encodeReply templates wrap this walk for a whole
 * body. Status jobs replace the generic decoding with a specialisation, and rewards stand apart
 * with hand-written conversions.
 */
#pragma once

// The JSON replies of the render network's REST interface: cost estimate, status jobs, client
// analytics and rewards. Estimate, status-jobs and analytics records hold only optional fields:
// a missing key or null leaves a field absent, a value of the wrong type fails the whole reply.
// Records of the same shape stay distinct types, because each reply has its own keys
// ("tokenMarketPriceUSD" in an estimate's rate, "tokenMarkePriceUSD" in a status job's rate).
//
// Each record lists its fields once, in `fields(visitor, self)`, and the shared reader and writer
// walk that list; a nested record is any type that has such a list.

#include "core/common/JsonCoding.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace Kavro {

namespace RestCoding {

// Tells lists from other field types at compile time, so that Reader and Writer can choose their
// branch with if constexpr.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The visitor that fills a record. A record's field list calls it once per key, and the type of
// the optional passed in decides how the value is read: list, nested record or plain value.
class Reader {
public:
    // Keeps a reference, so the object reader must outlive this visitor; decode() guarantees that
    // by holding both within one call.
    explicit Reader(const JsonObjectReader& object) : object_(object) {}

    template <class T>
    void operator()(const char* key, std::optional<T>& field) const
    {
        // List elements go through decode(), so they must be records themselves; a
        // std::vector<QString> field would not compile. The field is set only when the array is
        // present, so a list of nothing but nulls becomes a present, empty list, while a missing
        // key leaves the field as it was.
        if constexpr (IsVector<T>::value) {
            // A list drops its null elements; any other bad element fails the whole reply.
            T list;
            if (object_.optionalArray(key, [&](const OrderedJson& element, const std::string& path) {
                    if (!element.is_null())
                        list.push_back(decode<typename T::value_type>(JsonObjectReader(element, path)));
                }))
                field = std::move(list);
        } else if constexpr (requires { typename T::IsRestRecord; }) {
            // Calls decode() again for the nested type, so records may nest as deep as their
            // declarations do.
            field = object_.optionalObject(key, [](const JsonObjectReader& nested) { return decode<T>(nested); });
        } else {
            field = object_.optional<T>(key);
        }
    }

    template <class T>
    static T decode(const JsonObjectReader& object)
    {
        // Starts with all fields absent and lets the field list fill them in order. The record is
        // returned only when every field was accepted; an exception on the way discards it, so
        // callers do not see a half-filled record.
        T record;
        Reader reader(object);
        T::fields(reader, record);
        return record;
    }

private:
    const JsonObjectReader& object_;
};

// The counterpart of Reader: the same field list, walked with a visitor that copies present fields
// into a JSON object.
class Writer {
public:
    explicit Writer(JsonObjectWriter& object) : object_(object) {}

    template <class T>
    void operator()(const char* key, const std::optional<T>& field) const
    {
        // An absent field writes no key at all, not a null. Reading the text back gives an absent
        // field again, since a missing key is accepted.
        if (!field)
            return;
        if constexpr (IsVector<T>::value) {
            OrderedJson list = OrderedJson::array();
            // The size of the list before the append is the index of the element being written, so
            // the first one gets 0. The path exists for error messages that must name the failing
            // element.
            for (const auto& element : *field)
                list.push_back(encode(element, jsonIndexPath(object_.pathOf(key), std::size_t(list.size()))));
            object_.putJson(key, std::move(list));
        } else if constexpr (requires { typename T::IsRestRecord; }) {
            object_.putJson(key, encode(*field, object_.pathOf(key)));
        } else {
            object_.put(key, *field);
        }
    }

    // The record is const here, so Self is deduced as a const type and the visitor receives const
    // optionals. This is how one field list serves both reading into a record and writing from it.
    template <class T>
    static OrderedJson encode(const T& record, const std::string& path = {})
    {
        JsonObjectWriter object(path);
        Writer writer(object);
        T::fields(writer, record);
        return object.take();
    }

private:
    JsonObjectWriter& object_;
};

// A whole reply body: strict JSON with an object at the top, then the record. Throws
// JsonCodingError naming the reason or the failing key path.
template <class T>
T decodeReply(const QByteArray& body)
{
    const OrderedJson json = parseJsonDocument(body);
    return Reader::decode<T>(JsonObjectReader(json));
}

// The text is copied into the returned array, because the local string ends with this call.
template <class T>
QByteArray encodeReply(const T& record)
{
    const std::string text = compactJsonText(Writer::encode(record));
    return QByteArray(text.data(), qsizetype(text.size()));
}

}  // namespace RestCoding

// Supplies the head of the field list, and the braces after each use are its body. The
// IsRestRecord alias marks the type as a nested record for Reader and Writer; without it they
// would treat the type as a plain value. A member that is declared but not named in the body is
// neither read nor written, and nothing reports it.
#define KAVRO_REST_RECORD \
    using IsRestRecord = void; \
    template <class Visitor, class Self> \
    static void fields(Visitor& field, Self& self)

// ---- Cost-estimate reply ----

struct EstimateRequest {
    std::optional<QString> model;
    std::optional<QString> modelShortName;
    std::optional<std::int64_t> imageCount;
    std::optional<std::int64_t> stepCount;
    // JobEstimate::updateCosts logs this count, with 0 when it is absent.
    std::optional<std::int64_t> previewCount;
    std::optional<bool> hasGuideImage;
    // A boolean in the reply, although JobEstimate passes the request an integer 0 or 1; a number
    // here would be a value of the wrong type and fail the reply.
    std::optional<bool> cnEnabled;
    std::optional<QString> time;

    KAVRO_REST_RECORD
    {
        field("model", self.model);
        field("modelShortName", self.modelShortName);
        field("imageCount", self.imageCount);
        field("stepCount", self.stepCount);
        field("previewCount", self.previewCount);
        field("hasGuideImage", self.hasGuideImage);
        field("cnEnabled", self.cnEnabled);
        field("time", self.time);
    }
};

// Kept with the stored estimate; JobEstimate does not take its own token price from here.
struct EstimateRate {
    std::optional<double> costPerBaseHQRenderInUSD;
    std::optional<double> tokenMarketPriceUSD;
    std::optional<double> costPerRenderSecUSD;
    std::optional<double> costPerRenderSecToken;

    KAVRO_REST_RECORD
    {
        field("costPerBaseHQRenderInUSD", self.costPerBaseHQRenderInUSD);
        field("tokenMarketPriceUSD", self.tokenMarketPriceUSD);
        field("costPerRenderSecUSD", self.costPerRenderSecUSD);
        field("costPerRenderSecToken", self.costPerRenderSecToken);
    }
};

struct EstimateModelQuote {
    std::optional<double> weight;
    std::optional<double> secPerStep;
    std::optional<double> secPerPreview;
    std::optional<double> secForCN;

    KAVRO_REST_RECORD
    {
        field("weight", self.weight);
        field("secPerStep", self.secPerStep);
        field("secPerPreview", self.secPerPreview);
        field("secForCN", self.secForCN);
    }
};

// Has the same members as EstimateProjectCost but is a separate type, so JobEstimate::updateCosts
// must pair each part with a member pointer of that part's own type; mixing them does not compile.
struct EstimateJobCost {
    std::optional<double> costInRenderSec;
    std::optional<double> costInUSD;
    std::optional<double> costInToken;

    KAVRO_REST_RECORD
    {
        field("costInRenderSec", self.costInRenderSec);
        field("costInUSD", self.costInUSD);
        field("costInToken", self.costInToken);
    }
};

struct EstimateProjectCost {
    std::optional<double> costInRenderSec;
    std::optional<double> costInUSD;
    std::optional<double> costInToken;

    KAVRO_REST_RECORD
    {
        field("costInRenderSec", self.costInRenderSec);
        field("costInUSD", self.costInUSD);
        field("costInToken", self.costInToken);
    }
};

// JobEstimate publishes figures from job and project. Either may be absent on its own, and its
// three costs then become 0 while the other part keeps its values.
struct EstimateQuote {
    std::optional<EstimateModelQuote> model;
    std::optional<EstimateJobCost> job;
    std::optional<EstimateProjectCost> project;

    KAVRO_REST_RECORD
    {
        field("model", self.model);
        field("job", self.job);
        field("project", self.project);
    }
};

// The whole estimate reply. An empty object {} decodes successfully with all parts absent, which
// sets the published costs to 0 rather than reporting an error.
struct JobEstimateData {
    std::optional<EstimateRequest> request;
    std::optional<EstimateRate> rate;
    std::optional<EstimateQuote> quote;

    KAVRO_REST_RECORD
    {
        field("request", self.request);
        field("rate", self.rate);
        field("quote", self.quote);
    }
};

// ---- Status-jobs reply ----
// In a namespace of their own: names such as `Model` and `Worker` are too common to claim for the
// whole app.
namespace StatusJobs {

// Worker and Artist read the same single key; separate types keep the two sides of a job from
// being assigned to one another.
struct Worker {
    std::optional<QString> id;

    KAVRO_REST_RECORD { field("id", self.id); }
};

struct Artist {
    std::optional<QString> id;

    KAVRO_REST_RECORD { field("id", self.id); }
};

struct Model {
    std::optional<QString> id;
    std::optional<QString> name;

    KAVRO_REST_RECORD
    {
        field("id", self.id);
        field("name", self.name);
    }
};

// Used both by a single job and by its parent request, so it has to be defined before them:
// std::optional needs a complete type.
struct CostActual {
    std::optional<double> costInRenderSec;
    std::optional<double> costInUSD;
    std::optional<double> costInToken;

    KAVRO_REST_RECORD
    {
        field("costInRenderSec", self.costInRenderSec);
        field("costInUSD", self.costInUSD);
        field("costInToken", self.costInToken);
    }
};

struct QuoteProject {
    std::optional<double> costInRenderSec;
    std::optional<double> costInUSD;
    std::optional<double> costInToken;

    KAVRO_REST_RECORD
    {
        field("costInRenderSec", self.costInRenderSec);
        field("costInUSD", self.costInUSD);
        field("costInToken", self.costInToken);
    }
};

// Unlike the project quote beside it, this one also carries a step count, which is an integer
// among the fractional costs.
struct QuoteJob {
    std::optional<double> costInRenderSec;
    std::optional<double> costInUSD;
    std::optional<double> costInToken;
    std::optional<std::int64_t> calculatedStepCount;

    KAVRO_REST_RECORD
    {
        field("costInRenderSec", self.costInRenderSec);
        field("costInUSD", self.costInUSD);
        field("costInToken", self.costInToken);
        field("calculatedStepCount", self.calculatedStepCount);
    }
};

struct QuoteModel {
    std::optional<double> weight;
    std::optional<double> secPerStep;
    std::optional<double> secPerPreview;
    std::optional<double> secForCN;

    KAVRO_REST_RECORD
    {
        field("weight", self.weight);
        field("secPerStep", self.secPerStep);
        field("secPerPreview", self.secPerPreview);
        field("secForCN", self.secForCN);
    }
};

// Mirrors EstimateQuote with this reply's own nested types, so a change to the estimate reply
// leaves status jobs untouched.
struct Quote {
    std::optional<QuoteModel> model;
    std::optional<QuoteJob> job;
    std::optional<QuoteProject> project;

    KAVRO_REST_RECORD
    {
        field("model", self.model);
        field("job", self.job);
        field("project", self.project);
    }
};

struct Rate {
    std::optional<double> costPerBaseHQRenderInUSD;
    // The member and its key must keep this spelling. With the key corrected, the lookup would
    // find nothing, and since a missing key is accepted, the field would stay absent without any
    // error.
    std::optional<double> tokenMarkePriceUSD;  // spelt so by the network
    std::optional<double> costPerRenderSecUSD;
    std::optional<double> costPerRenderSecToken;
    std::optional<QString> network;
    std::optional<double> networkCostMultiplier;

    KAVRO_REST_RECORD
    {
        field("costPerBaseHQRenderInUSD", self.costPerBaseHQRenderInUSD);
        field("tokenMarkePriceUSD", self.tokenMarkePriceUSD);
        field("costPerRenderSecUSD", self.costPerRenderSecUSD);
        field("costPerRenderSecToken", self.costPerRenderSecToken);
        field("network", self.network);
        field("networkCostMultiplier", self.networkCostMultiplier);
    }
};

// Holds rate and quote but no request part; the requested counts are fields of ParentRequest, one
// level up.
struct CostEstimate {
    std::optional<Rate> rate;
    std::optional<Quote> quote;

    KAVRO_REST_RECORD
    {
        field("rate", self.rate);
        field("quote", self.quote);
    }
};

// The request that a job belongs to. Several keys, such as id, status, reason and the times, also
// occur in StatusJob one level up, where they describe the job and not the request; ClientStats
// collects the job's id.
struct ParentRequest {
    std::optional<QString> id;
    std::optional<Artist> artist;
    std::optional<Model> model;
    std::optional<std::int64_t> imageCount;
    std::optional<std::int64_t> stepCount;
    std::optional<std::int64_t> previewCount;
    std::optional<bool> hasGuideImage;
    std::optional<double> denoiseStrength;
    std::optional<QString> controlNetId;
    std::optional<CostEstimate> costEstimate;
    std::optional<CostActual> costActual;
    // The times stay the integers that the reply holds; nothing here converts them to dates or
    // assumes a unit.
    std::optional<std::int64_t> createTime;
    std::optional<std::int64_t> updateTime;
    std::optional<std::int64_t> endTime;
    std::optional<QString> status;
    std::optional<QString> reason;
    std::optional<QString> network;

    KAVRO_REST_RECORD
    {
        field("id", self.id);
        field("artist", self.artist);
        field("model", self.model);
        field("imageCount", self.imageCount);
        field("stepCount", self.stepCount);
        field("previewCount", self.previewCount);
        field("hasGuideImage", self.hasGuideImage);
        field("denoiseStrength", self.denoiseStrength);
        field("controlNetId", self.controlNetId);
        field("costEstimate", self.costEstimate);
        field("costActual", self.costActual);
        field("createTime", self.createTime);
        field("updateTime", self.updateTime);
        field("endTime", self.endTime);
        field("status", self.status);
        field("reason", self.reason);
        field("network", self.network);
    }
};

// One element of the jobs list, decoded by the streaming specialisation as soon as its object
// closes. A single field of the wrong type in one job fails the whole reply, and ClientStats then
// keeps the jobs it had.
struct StatusJob {
    // May be absent like any other field; ClientStats leaves such a job out of its identifier list
    // but keeps it in the record.
    std::optional<QString> id;
    std::optional<QString> imgID;  // any text, not parsed as a UUID
    std::optional<Worker> worker;
    std::optional<std::int64_t> createTime;
    std::optional<std::int64_t> startTime;
    std::optional<std::int64_t> updateTime;
    std::optional<std::int64_t> endTime;
    std::optional<QString> status;
    std::optional<QString> reason;
    std::optional<std::int64_t> performedSteps;
    std::optional<bool> triggeredNSFWFilter;
    std::optional<std::int64_t> seedUsed;
    std::optional<CostActual> costActual;
    std::optional<QString> network;
    std::optional<ParentRequest> parentRequest;
    std::optional<bool> isTest;

    KAVRO_REST_RECORD
    {
        field("id", self.id);
        field("imgID", self.imgID);
        field("worker", self.worker);
        field("createTime", self.createTime);
        field("startTime", self.startTime);
        field("updateTime", self.updateTime);
        field("endTime", self.endTime);
        field("status", self.status);
        field("reason", self.reason);
        field("performedSteps", self.performedSteps);
        field("triggeredNSFWFilter", self.triggeredNSFWFilter);
        field("seedUsed", self.seedUsed);
        field("costActual", self.costActual);
        field("network", self.network);
        field("parentRequest", self.parentRequest);
        field("isTest", self.isTest);
    }
};

// Its decodeReply specialisation, declared after this namespace, must be visible wherever this
// type is decoded. A use that instantiated the generic template before that declaration would make
// the program ill-formed.
struct StatusJobsData {
    // Null elements of "jobs" are dropped; [] is a present, empty list.
    std::optional<std::vector<StatusJob>> jobs;

    // Still needed despite the streaming: the specialisation runs this walk over the emptied array
    // to learn whether "jobs" was present, and the writer uses it to encode the list.
    KAVRO_REST_RECORD { field("jobs", self.jobs); }
};

}  // namespace StatusJobs

using StatusJobs::StatusJobsData;

// A status-jobs reply may list thousands of jobs: they are decoded one by one as the parser
// reaches them, so the parsed document never holds more than one job.
template <>
StatusJobsData RestCoding::decodeReply<StatusJobsData>(const QByteArray& body);

// ---- Client analytics reply ----

struct ClientStatsData {
    // One type serves both the whole-life and the day's analytics; the lifetime flag given to
    // ClientStats decides where a decoded record goes. An absent count stays absent and is not
    // turned into 0, so readers can tell the two apart.
    std::optional<std::int64_t> ulogin;
    std::optional<std::int64_t> uloginWorker;
    std::optional<std::int64_t> uloginArtist;
    std::optional<std::int64_t> projectRequestArtist;
    std::optional<std::int64_t> projectCancelArtist;
    std::optional<std::int64_t> projectCompleteArtist;
    std::optional<std::int64_t> projectErrorServer;
    std::optional<std::int64_t> jobAcceptedWorker;
    std::optional<std::int64_t> jobCompleteWorker;
    std::optional<std::int64_t> jobErrorWorker;
    std::optional<std::int64_t> jobErrorServer;
    std::optional<std::int64_t> jobCompleteArtist;
    std::optional<std::int64_t> jobCancelArtist;
    // The amounts of rendering are doubles, since they may be fractions, while the event counts
    // above are integers. Artist and worker each have the amount in seconds, tokens and US
    // dollars.
    std::optional<double> renderSecCompleteArtist;
    std::optional<double> renderTokenCompleteArtist;
    std::optional<double> renderUSDCompleteArtist;
    std::optional<double> renderSecCompleteWorker;
    std::optional<double> renderTokenCompleteWorker;
    std::optional<double> renderUSDCompleteWorker;

    KAVRO_REST_RECORD
    {
        field("ulogin", self.ulogin);
        field("uloginWorker", self.uloginWorker);
        field("uloginArtist", self.uloginArtist);
        field("projectRequestArtist", self.projectRequestArtist);
        field("projectCancelArtist", self.projectCancelArtist);
        field("projectCompleteArtist", self.projectCompleteArtist);
        field("projectErrorServer", self.projectErrorServer);
        field("jobAcceptedWorker", self.jobAcceptedWorker);
        field("jobCompleteWorker", self.jobCompleteWorker);
        field("jobErrorWorker", self.jobErrorWorker);
        field("jobErrorServer", self.jobErrorServer);
        field("jobCompleteArtist", self.jobCompleteArtist);
        field("jobCancelArtist", self.jobCancelArtist);
        field("renderSecCompleteArtist", self.renderSecCompleteArtist);
        field("renderTokenCompleteArtist", self.renderTokenCompleteArtist);
        field("renderUSDCompleteArtist", self.renderUSDCompleteArtist);
        field("renderSecCompleteWorker", self.renderSecCompleteWorker);
        field("renderTokenCompleteWorker", self.renderTokenCompleteWorker);
        field("renderUSDCompleteWorker", self.renderUSDCompleteWorker);
    }
};

#undef KAVRO_REST_RECORD

// ---- Rewards: unlike the other replies, every field is required ----

struct RewardsData {
    enum class RewardType { conditioned, instant };

    // The initial values are only a start: fromJson assigns all the fields or throws, so a decoded
    // reward does not keep a default by omission.
    struct Reward {
        QString id;
        RewardType type = RewardType::conditioned;
        QString title;
        QString description;
        std::int64_t unclaimedAmount = 0;
    };

    // Keeps the order of the reply, and toJson writes it back in that order. One faulty reward
    // fails the whole list.
    std::vector<Reward> rewards;

    // The path is put before the key names in errors, for a rewards object nested in a larger
    // document; at the top level it stays empty. Throws JsonCodingError on a missing key, a wrong
    // type or an unknown reward type.
    static RewardsData fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
    // Parses a whole reply body and hands the document to fromJson, so callers must expect
    // JsonCodingError for malformed JSON as well as for a faulty reward.
    static RewardsData decode(const QByteArray& body);
};

// Exact, case-sensitive raw values "conditioned" and "instant".
std::optional<RewardsData::RewardType> rewardTypeFromRawValue(const QString& rawValue);
// The inverse of rewardTypeFromRawValue: the word it returns is accepted there and gives the same
// type back.
QString rewardTypeRawValue(RewardsData::RewardType type);

}  // namespace Kavro
