/*
 * Pins the JSON form, the strict decoding, the equality and the download address of ModelInfo.
 * Three sample rows built in code are compared with fixed texts in both directions, and a Python
 * process then reads the encoded list and checks it against records of its own. The refusal tests
 * start from goldenA and spoil a single key at a time, so the key carried by the JsonCodingError
 * can be compared with the one that was spoiled. The address tests set KAVRO_MODEL_BASE through a
 * scoped helper that puts the earlier state back.
 */
#include "core/common/JsonCoding.h"
#include "core/catalogue/ModelInfo.h"

#include "testsupport/CatalogueFixture.h"
#include "testsupport/ModelFolder.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fstream>

using Kavro::AttentionVariant;
using Kavro::JsonCodingError;
using Kavro::ModelInfo;
using Kavro::ModelSize;

namespace {

// The three made-up rows that show the entry's form.
ModelInfo rowA()
{
    // Fields not set here keep ModelInfo's own defaults, and goldenA expects the remaining flags
    // as false. customSize stays empty, so the encoded text has no customSize key at all.
    ModelInfo m;
    m.parentId = "sampleFamilyArt";
    m.modelId = "coreml-sampleFamilyArt_v10_6bit_nocn";
    m.modelVersion = "sampleFamilyArt_v10_6bit_nocn";
    m.originalAttentionSuffix = "original_compiled";
    m.splitAttentionSuffix = "split_einsum_compiled";
    m.splitAttentionV2Suffix = "split_einsum_v2_compiled";
    m.supportsEncoder = true;
    m.supportsAttentionV2 = true;
    m.quantized = true;
    m.modelShortName = "Sample Family Art 1.0 [6bit]";
    // 0.9 has no exact binary form, so the golden text also pins that the writer prints 0.9 and
    // not a longer run of digits.
    m.zipWeight = 0.9;
    m.isArtistic = true;
    m.tier = "t23_st_6_512";
    return m;
}

// Starts from rowA, so what rowA switches on must be switched off by hand: attention V2 and
// isArtistic are cleared here, while supportsEncoder and quantized stay true. A change to rowA
// therefore reaches this row and rowC too, unless they set the same field.
ModelInfo rowB()
{
    ModelInfo m = rowA();
    m.parentId = "sampleVistaXL";
    m.modelId = "coreml-sampleVistaXL_v20_896_8bit";
    m.modelVersion = "sampleVistaXL_v20_896_8bit";
    m.supportsAttentionV2 = false;
    m.isXL = true;
    m.customSize = ModelSize{896, 896};
    m.modelShortName = "Sample Vista XL 2.0 896px [8bit]";
    m.zipWeight = 3.5;
    m.hasOriginalVersionOnly = true;
    m.isArtistic = false;
    m.isRealistic = true;
    m.tier = "t15_xl_8_896";
    return m;
}

// Leaves isArtistic as rowA set it, so this row is artistic and realistic together, and goldenC
// expects both flags true.
ModelInfo rowC()
{
    ModelInfo m = rowA();
    m.parentId = "lcm_sampleDusk";
    m.modelId = "coreml-sampleDuskLCM_v10_768";
    m.modelVersion = "sampleDuskLCM_v10_768";
    m.supportsControlNet = true;
    m.supportsAttentionV2 = false;
    m.quantized = false;
    m.customSize = ModelSize{768, 768};
    m.modelShortName = "LCM - Sample Dusk 1.0";
    m.zipWeight = 3.6;
    m.isLCM = true;
    m.isRealistic = true;
    m.tier = "t41_lcm_o_768";
    return m;
}

// Compared as text, so a renamed key, another key order or added spacing fails the test even where
// the JSON would mean the same. The adjacent literals join into one line without breaks.
const char* const goldenA =
    R"({"parentId":"sampleFamilyArt","modelId":"coreml-sampleFamilyArt_v10_6bit_nocn",)"
    R"("modelVersion":"sampleFamilyArt_v10_6bit_nocn","originalAttentionSuffix":"original_compiled",)"
    R"("splitAttentionSuffix":"split_einsum_compiled","splitAttentionV2Suffix":"split_einsum_v2_compiled",)"
    R"("supportsEncoder":true,"supportsControlNet":false,"supportsAttentionV2":true,)"
    R"("onlySplitEinsumV2available":false,"quantized":true,"isXL":false,"isSD3":false,"isSD3XL":false,)"
    R"("modelShortName":"Sample Family Art 1.0 [6bit]","zipWeight":0.9,"isIOSslowest":false,)"
    R"("hasOriginalVersionOnly":false,"isUserModel":false,"isLCM":false,"isTurboXL":false,)"
    R"("isArtistic":true,"isRealistic":false,"tier":"t23_st_6_512"})";

// The size stands between isSD3XL and modelShortName as a two-number array, [896,896], not as an
// object with named members.
const char* const goldenB =
    R"({"parentId":"sampleVistaXL","modelId":"coreml-sampleVistaXL_v20_896_8bit",)"
    R"("modelVersion":"sampleVistaXL_v20_896_8bit","originalAttentionSuffix":"original_compiled",)"
    R"("splitAttentionSuffix":"split_einsum_compiled","splitAttentionV2Suffix":"split_einsum_v2_compiled",)"
    R"("supportsEncoder":true,"supportsControlNet":false,"supportsAttentionV2":false,)"
    R"("onlySplitEinsumV2available":false,"quantized":true,"isXL":true,"isSD3":false,"isSD3XL":false,)"
    R"("customSize":[896,896],"modelShortName":"Sample Vista XL 2.0 896px [8bit]","zipWeight":3.5,)"
    R"("isIOSslowest":false,"hasOriginalVersionOnly":true,"isUserModel":false,"isLCM":false,)"
    R"("isTurboXL":false,"isArtistic":false,"isRealistic":true,"tier":"t15_xl_8_896"})";

const char* const goldenC =
    R"({"parentId":"lcm_sampleDusk","modelId":"coreml-sampleDuskLCM_v10_768",)"
    R"("modelVersion":"sampleDuskLCM_v10_768","originalAttentionSuffix":"original_compiled",)"
    R"("splitAttentionSuffix":"split_einsum_compiled","splitAttentionV2Suffix":"split_einsum_v2_compiled",)"
    R"("supportsEncoder":true,"supportsControlNet":true,"supportsAttentionV2":false,)"
    R"("onlySplitEinsumV2available":false,"quantized":false,"isXL":false,"isSD3":false,"isSD3XL":false,)"
    R"("customSize":[768,768],"modelShortName":"LCM - Sample Dusk 1.0","zipWeight":3.6,)"
    R"("isIOSslowest":false,"hasOriginalVersionOnly":false,"isUserModel":false,"isLCM":true,)"
    R"("isTurboXL":false,"isArtistic":true,"isRealistic":true,"tier":"t41_lcm_o_768"})";

// Sets an environment variable for the scope of a test.
class ScopedEnvironment {
public:
    // The members record the old state before the body changes the variable. A null value removes
    // the variable, while an empty but non-null one sets it to empty text.
    ScopedEnvironment(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        // An emptiness test on old_ could not tell an unset variable from one set to empty text,
        // so had_ decides between putting the value back and removing the variable.
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    QByteArray old_;
    bool had_;
};

}  // namespace

// Parsing a golden text into nlohmann::json sorts its keys, so the way back also shows that
// fromJson does not depend on key order and that toJson restores it.
TEST(CatalogueEntry, EncodesTheSampleRowsByteForByte)
{
    EXPECT_EQ(rowA().toJson().dump(), goldenA);
    EXPECT_EQ(rowB().toJson().dump(), goldenB);
    EXPECT_EQ(rowC().toJson().dump(), goldenC);
    // And back: every field survives, not only the id that equality compares.
    for (const char* golden : {goldenA, goldenB, goldenC})
        EXPECT_EQ(ModelInfo::fromJson(nlohmann::json::parse(golden)).toJson().dump(), golden);
}

TEST(CatalogueEntry, PythonReadsTheEncodedListAsTheExpectedRecords)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    testsupport::TemporaryDirectory dir;
    const auto file = dir / "models.json";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before Python opens it.
    std::ofstream(file) << ModelInfo::encodeList({rowA(), rowB(), rowC()});

    // An independent reader: the records as plain dicts, and the key order of the first one.
    const char* script = R"PY(
import json, sys
rows = json.load(open(sys.argv[1]))
common = {"originalAttentionSuffix": "original_compiled", "splitAttentionSuffix": "split_einsum_compiled",
          "splitAttentionV2Suffix": "split_einsum_v2_compiled", "supportsEncoder": True,
          "onlySplitEinsumV2available": False, "isSD3": False, "isSD3XL": False, "isIOSslowest": False,
          "isUserModel": False, "isTurboXL": False}
a = dict(common, parentId="sampleFamilyArt", modelId="coreml-sampleFamilyArt_v10_6bit_nocn",
         modelVersion="sampleFamilyArt_v10_6bit_nocn", supportsControlNet=False, supportsAttentionV2=True,
         quantized=True, isXL=False, modelShortName="Sample Family Art 1.0 [6bit]", zipWeight=0.9,
         hasOriginalVersionOnly=False, isLCM=False, isArtistic=True, isRealistic=False, tier="t23_st_6_512")
b = dict(common, parentId="sampleVistaXL", modelId="coreml-sampleVistaXL_v20_896_8bit",
         modelVersion="sampleVistaXL_v20_896_8bit", supportsControlNet=False, supportsAttentionV2=False,
         quantized=True, isXL=True, customSize=[896, 896], modelShortName="Sample Vista XL 2.0 896px [8bit]",
         zipWeight=3.5, hasOriginalVersionOnly=True, isLCM=False, isArtistic=False, isRealistic=True,
         tier="t15_xl_8_896")
c = dict(common, parentId="lcm_sampleDusk", modelId="coreml-sampleDuskLCM_v10_768",
         modelVersion="sampleDuskLCM_v10_768", supportsControlNet=True, supportsAttentionV2=False,
         quantized=False, isXL=False, customSize=[768, 768], modelShortName="LCM - Sample Dusk 1.0",
         zipWeight=3.6, hasOriginalVersionOnly=False, isLCM=True, isArtistic=True, isRealistic=True,
         tier="t41_lcm_o_768")
order = ["parentId", "modelId", "modelVersion", "originalAttentionSuffix", "splitAttentionSuffix",
         "splitAttentionV2Suffix", "supportsEncoder", "supportsControlNet", "supportsAttentionV2",
         "onlySplitEinsumV2available", "quantized", "isXL", "isSD3", "isSD3XL", "customSize", "modelShortName",
         "zipWeight", "isIOSslowest", "hasOriginalVersionOnly", "isUserModel", "isLCM", "isTurboXL",
         "isArtistic", "isRealistic", "tier"]
for row, expected in zip(rows, [a, b, c]):
    if row != expected:
        sys.exit("mismatch: %r" % row)
    if list(row) != [k for k in order if k in expected]:
        sys.exit("key order: %r" % list(row))
sys.exit(0 if len(rows) == 3 else "length")
)PY";
    QProcess process;
    // With -c the script's own arguments start at sys.argv[1], which is the file path here. The
    // script walks the rows with zip, which stops at the shorter list, so its last line checks
    // separately that three rows came.
    process.start(python, {QStringLiteral("-c"), QString::fromUtf8(script), QString::fromStdString(file.string())});
    // The exit code means something only after the process has ended, so a failed start or a run
    // past 60 seconds stops the test here.
    ASSERT_TRUE(process.waitForFinished(60'000));
    // In Python, sys.exit with a text prints it to standard error and gives exit code 1, so the
    // mismatching row appears in the failure message.
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// goldenA holds no customSize, so each of its 24 keys is a required one, and three broken copies
// for each make 72 refusals.
TEST(CatalogueEntry, DecodingRefusesEachRequiredKeyMissingNullOrMistyped)
{
    const nlohmann::json golden = nlohmann::json::parse(goldenA);
    for (const auto& [key, value] : golden.items()) {
        SCOPED_TRACE(key);
        nlohmann::json missing = golden;
        missing.erase(key);
        nlohmann::json null = golden;
        null[key] = nullptr;
        // The substitutes stay close to the real value: supportsEncoder true becomes 1 and
        // zipWeight 0.9 becomes the text "0.9". A decoder that converts between types would accept
        // them.
        nlohmann::json mistyped = golden;
        // A flag given as 0/1, a text as a number, a number as text.
        mistyped[key] = value.is_boolean() ? nlohmann::json(value.get<bool>() ? 1 : 0)
                        : value.is_string() ? nlohmann::json(7)
                                            : nlohmann::json("0.9");
        for (const nlohmann::json& broken : {missing, null, mistyped}) {
            try {
                ModelInfo::fromJson(broken);
                // ADD_FAILURE lets the loop go on, so one run lists all the keys that were wrongly
                // accepted. An exception of another type is not caught here and fails the whole
                // test.
                ADD_FAILURE() << "decoded " << broken.dump();
            } catch (const JsonCodingError& error) {
                EXPECT_EQ(error.key(), key) << error.what();
            }
        }
    }
}

TEST(CatalogueEntry, CustomSizeIsOptionalAndExtraKeysAreDropped)
{
    nlohmann::json object = nlohmann::json::parse(goldenA);
    EXPECT_FALSE(ModelInfo::fromJson(object).customSize);
    object["customSize"] = nullptr;
    EXPECT_FALSE(ModelInfo::fromJson(object).customSize);
    object["customSize"] = {768, 768};
    // The extra parentheses keep the comma inside ModelSize{768, 768} from splitting the macro's
    // arguments.
    EXPECT_EQ(ModelInfo::fromJson(object).customSize, (ModelSize{768, 768}));
    EXPECT_NE(ModelInfo::fromJson(object).toJson().dump().find(R"("customSize":[768,768])"), std::string::npos);

    // The size has to go again, or the encoded text could not equal goldenA; the unknown
    // downloadedBy key must leave no trace in it.
    object.erase("customSize");
    object["downloadedBy"] = "someone";
    EXPECT_EQ(ModelInfo::fromJson(object).toJson().dump(), goldenA);
}

TEST(CatalogueEntry, StoredIdsSuffixesAndSizesThatCouldMisleadAPathAreRefused)
{
    struct Case {
        const char* key;
        nlohmann::json value;
    };
    // Sizes are refused below 1, above 8192, with one number, with texts, as an object, and with
    // 1e300, which is a JSON number but fits no int. nlohmann::json turns a braced list of pairs
    // that each start with a text into an object, which is how the width and height case is made.
    const Case cases[] = {
        {"modelId", "../x"},
        {"modelId", "a b"},
        {"modelId", "é"},
        {"modelId", ""},
        {"modelId", "coreml-x/../../etc"},
        {"originalAttentionSuffix", "../x"},
        {"splitAttentionSuffix", ""},
        {"splitAttentionV2Suffix", "a b"},
        {"customSize", {0, 512}},
        {"customSize", {512, 8193}},
        {"customSize", {512}},
        {"customSize", {"512", "512"}},
        {"customSize", {{"width", 512}, {"height", 512}}},
        {"customSize", {1e300, 1}},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps an earlier bad value from causing the refusal that this
        // case expects.
        nlohmann::json object = nlohmann::json::parse(goldenA);
        object[c.key] = c.value;
        SCOPED_TRACE(object[c.key].dump());
        try {
            ModelInfo::fromJson(object);
            ADD_FAILURE() << "decoded";
        } catch (const JsonCodingError& error) {
            EXPECT_EQ(error.key(), c.key);
        }
    }
    // The edges that are fine.
    nlohmann::json object = nlohmann::json::parse(goldenA);
    object["modelId"] = "coreml-A_z-9";
    // With 0 and 8193 refused above, 1 and 8192 passing here makes the range inclusive at both
    // ends.
    object["customSize"] = {1, 8192};
    EXPECT_NO_THROW(ModelInfo::fromJson(object));
}

// Two entries with one id are equal whatever else differs, which is why tests that care about the
// other fields compare the encoded JSON instead.
TEST(CatalogueEntry, EqualityComparesTheIdAlone)
{
    ModelInfo other = rowA();
    other.modelShortName = "Another name";
    other.supportsControlNet = true;
    other.customSize = ModelSize{768, 768};
    EXPECT_EQ(rowA(), other);
    ModelInfo renamed = rowA();
    renamed.modelId += "_x";
    EXPECT_NE(rowA(), renamed);
}

TEST(CatalogueEntry, DownloadAddressJoinsBaseIdAndSuffix)
{
    // The object needs a name: an unnamed temporary would put the old environment back before the
    // first address is built.
    const ScopedEnvironment base("KAVRO_MODEL_BASE", "https://models.example.test/bucket/");
    ModelInfo model = rowC();
    // The address is the base, the id, an underscore, the suffix and ".zip". The 768 in it belongs
    // to the id text and not to customSize, as clearing the size further down shows.
    const std::string prefix = "https://models.example.test/bucket/coreml-sampleDuskLCM_v10_768_";
    EXPECT_EQ(model.downloadURL(AttentionVariant::original).toString().toStdString(), prefix + "original_compiled.zip");
    EXPECT_EQ(model.downloadURL(AttentionVariant::splitEinsum).toString().toStdString(),
              prefix + "split_einsum_compiled.zip");
    EXPECT_EQ(model.downloadURL(AttentionVariant::splitEinsumV2).toString().toStdString(),
              prefix + "split_einsum_v2_compiled.zip");
    // Nothing but the id and the suffix changes it.
    const QUrl before = model.downloadURL(AttentionVariant::splitEinsumV2);
    model.parentId = "elsewhere";
    model.customSize.reset();
    model.isXL = true;
    EXPECT_EQ(model.downloadURL(AttentionVariant::splitEinsumV2), before);
}

TEST(CatalogueEntry, DownloadAddressNeedsAConfiguredBase)
{
    {
        // A null array removes the variable even if the machine running the tests has it set. The
        // inner block ends before the next helper is built, so the two never overlap.
        const ScopedEnvironment unset("KAVRO_MODEL_BASE", QByteArray());
        try {
            rowA().downloadURL(AttentionVariant::original);
            ADD_FAILURE() << "an address without a base";
        } catch (const Kavro::ModelDownloadAddressError& error) {
            EXPECT_STREQ(error.what(), "No model download address is configured");
        }
    }
    // This base has no final slash and the one in the test above has, yet both addresses come out
    // with a single slash before the id.
    const ScopedEnvironment withoutSlash("KAVRO_MODEL_BASE", "http://127.0.0.1:8080/models");
    EXPECT_EQ(rowA().downloadURL(AttentionVariant::original).toString().toStdString(),
              "http://127.0.0.1:8080/models/coreml-sampleFamilyArt_v10_6bit_nocn_original_compiled.zip");
}
