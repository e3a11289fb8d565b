// Recipes in PNGs: the text chunk written and read back, other tools' files made from their
// published layout, the parameters text, and a recipe's values in the controls' terms.

#include "core/recipes/GenerationParameters.h"
#include "core/recipes/ImageRecipe.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <zlib.h>

#include <tuple>

using namespace Kavro;

namespace {

// Builds the picture the tests share. Its format has an alpha channel although each pixel is
// opaque, so a writer can find out that transparency is unused only by looking at the pixels; the
// colour type check on IHDR relies on that. The size and colour are fixed, so a second call gives
// an image that compares equal to the first.
QImage opaqueImage()
{
    // QImage leaves its pixel memory uninitialised, so the fill has to come before any use. A
    // QColor made from three numbers has alpha 255, which makes the picture fully opaque.
    QImage image(8, 6, QImage::Format_RGBA8888);
    image.fill(QColor(10, 200, 30));
    return image;
}

// Encodes with Qt's own writer and sets no text, so any text chunk found later was put there by
// the test. The helpers that splice chunks in count on this output starting with the 8 signature
// bytes and the 25-byte IHDR chunk, and ending with IEND.
QByteArray plainPng(const QImage& image)
{
    QByteArray png;
    // The buffer writes into the array through the pointer, so the array must outlive it. Both are
    // locals here, and the array is declared first and so destroyed last.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A chunk as the PNG format lays it out, made here apart from the code under test.
QByteArray rawChunk(const char* type, const QByteArray& data)
{
    // The result is length, type, data and checksum joined in that order. Neither the type nor the
    // data is checked, which lets callers build chunks whose framing is right and whose contents
    // are damaged.
    QByteArray out;
    // The length field counts the data alone. The four type bytes and the four checksum bytes are
    // left out, so a reader has to add 12 to get from one chunk to the next.
    const auto length = quint32(data.size());
    // PNG numbers go most significant byte first. A length of 300 is 0x0000012c and comes out as
    // 00 00 01 2c, whatever the byte order of the machine.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((length >> shift) & 0xff));
    // The checksum covers the type and the data but not the length, so these two are joined first
    // and the sum is taken over the joined bytes. The type is read as a C string, which suits
    // four-letter names; the data may hold null bytes because it comes with its own size.
    const QByteArray typed = QByteArray(type) + data;
    out.append(typed);
    // Zero is the starting value zlib's crc32 expects for a new sum. The cast only changes how the
    // bytes are viewed; nothing is copied.
    const auto crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size())));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((crc >> shift) & 0xff));
    return out;
}

// Gives the bare zlib stream that compressed PNG text holds. With the four length bytes left on, a
// reader would take them for the stream's header and refuse the chunk.
QByteArray deflated(const QByteArray& text)
{
    // qCompress is zlib's stream behind a four-byte length of Qt's own.
    return qCompress(text).mid(4);
}

// Chunks put just before IEND, as other tools' writers do.
QByteArray withChunksBeforeEnd(const QByteArray& png, const QByteArray& chunks)
{
    // IEND carries no data, so it takes exactly 12 bytes: length, type and checksum. For a file of
    // 100 bytes the first 88 are kept, the new chunks follow, and the last 12 close the file. The
    // input must end with IEND and have nothing after it.
    const qsizetype end = png.size() - 12;
    return png.left(end) + chunks + png.mid(end);
}

// The chunk types in file order.
QStringList chunkTypes(const QByteArray& png)
{
    // Walks the chunks by their length fields and collects the type names, without checking
    // checksums or the signature. It is kept apart from the reader under test so that a mistake
    // there cannot hide itself here.
    QStringList types;
    // The walk starts after the 8 signature bytes. Twelve bytes is the smallest chunk there can
    // be, so the condition keeps the reads of length and type inside the data, and a length that
    // points past the end simply stops the loop.
    for (qsizetype at = 8; at + 12 <= png.size();) {
        // Each byte goes through uchar first because char may be signed: a byte of 0x90 would
        // otherwise widen to a negative number and set the upper bits of the length.
        const quint32 length = quint32(uchar(png[at])) << 24 | quint32(uchar(png[at + 1])) << 16 |
            quint32(uchar(png[at + 2])) << 8 | quint32(uchar(png[at + 3]));
        types << QString::fromLatin1(png.mid(at + 4, 4));
        // Twelve bytes of framing plus the data. IHDR holds 13 bytes, so from 8 the walk goes to 8
        // + 12 + 13 = 33, where the next chunk begins.
        at += 12 + qsizetype(length);
    }
    return types;
}

// Each text goes through three readers: the chunk walk above for place and type, the code under
// test for the text, and Qt for both text and picture. A fault shared by our writer and our reader
// would still show up in Qt's result.
TEST(PngTextChunks, WrittenThenReadBack)
{
    struct Case {
        QString text;
        const char* type;
        const char* why;
    };
    // The encoding is chosen for the text as a whole. In the last case the first character,
    // U+00E9, fits Latin-1, but U+4E2D does not, so that single character moves the entire text to
    // iTXt. The first five texts show that accents, quotes and line breaks alone do not force the
    // same move, except where a character lies above U+00FF.
    const std::vector<Case> cases = {
        {QStringLiteral("a cat"), "tEXt", "ASCII"},
        {QStringLiteral("caf\u00e9 cr\u00e8me, \u00bd"), "tEXt", "Latin-1 stays tEXt"},
        {QStringLiteral("\u732b, \u0436\u0438\u0432\u043e\u043f\u0438\u0441\u044c \U0001F431"), "iTXt", "beyond Latin-1: UTF-8 iTXt"},
        {QStringLiteral("say \"hi\", then: (go:1.2)"), "tEXt", "quotes, commas and colons"},
        {QStringLiteral("line one\nNegative prompt: two\r\nthree\n"), "tEXt", "newlines kept as they are"},
        {QStringLiteral("\u00e9\n\u4e2d"), "iTXt", "newlines in UTF-8"},
    };
    // One source file serves each case. It is const and the writer hands back a new array, so no
    // case sees a chunk left by an earlier one.
    const QByteArray png = plainPng(opaqueImage());
    for (const auto& c : cases) {
        const auto written = withPngTextChunk(png, QStringLiteral("parameters"), c.text);
        // ASSERT leaves the test at once when nothing was written; the lines below dereference the
        // result and could not go on without it.
        ASSERT_TRUE(written) << c.why;
        // The first two types pin the position as well as the encoding: IHDR has to be the first
        // chunk of a PNG, and the text follows straight after it, ahead of the pixel data, where a
        // reader can find it without passing over the picture.
        EXPECT_EQ(chunkTypes(*written).mid(0, 2), (QStringList{QStringLiteral("IHDR"), QString::fromLatin1(c.type)})) << c.why;
        // The map's at() throws when the key is missing, so a lost chunk fails the test too
        // instead of comparing with an empty text.
        EXPECT_EQ(pngTextChunks(*written).at(QStringLiteral("parameters")), c.text) << c.why;
        // Qt's own reader sees the same text and the same picture.
        QImage read;
        ASSERT_TRUE(read.loadFromData(*written, "PNG")) << c.why;
        EXPECT_EQ(read.text(QStringLiteral("parameters")), c.text) << c.why;
        // Qt may pick another pixel format when it loads the file, so both sides are brought to
        // the same format before they are compared.
        EXPECT_EQ(read.convertToFormat(QImage::Format_RGBA8888), opaqueImage()) << c.why;
    }
    // Bad input gives an empty result. The three refusals are data without a PNG signature, an
    // empty keyword, and a keyword of 80 characters, one more than the format allows.
    EXPECT_FALSE(withPngTextChunk(QByteArray("not a png"), QStringLiteral("parameters"), QStringLiteral("x")));
    EXPECT_FALSE(withPngTextChunk(png, QString(), QStringLiteral("x"))) << "a keyword is needed";
    EXPECT_FALSE(withPngTextChunk(png, QString(80, QLatin1Char('k')), QStringLiteral("x"))) << "keywords stop at 79";
}

// Follows the path of a finished image: the recipe is attached to the QImage as text under the
// parameters key, and the writer has to carry it into the file while it picks the colour type from
// the pixels, not from the image's format.
TEST(PngTextChunks, ImagesCarryTheirRecipeAndStayOpaqueRGB)
{
    QImage image = opaqueImage();
    const QString recipe = QStringLiteral("a cat\nNegative prompt: dog\nSteps: 20, Sampler: DPM++ 2M, Seed: 1");
    image.setText(parametersKey, recipe);
    const auto png = pngDataWithText(image, parametersKey);
    ASSERT_TRUE(png);
    // Comparing the whole map, rather than looking up one key, also shows that no second text key
    // slipped in beside the recipe.
    EXPECT_EQ(pngTextChunks(*png), (std::map<QString, QString>{{parametersKey, recipe}})) << "one chunk, newlines kept";
    QImage read;
    ASSERT_TRUE(read.loadFromData(*png));
    EXPECT_FALSE(read.hasAlphaChannel()) << "no transparency: written as RGB";
    // The index is 8 signature bytes, 8 bytes of length and type, then 9 into IHDR's data: width
    // and height take 4 bytes each and the bit depth 1, which puts the colour type at byte 25 of
    // the file.
    EXPECT_EQ(uchar((*png)[8 + 8 + 9]), 2) << "colour type 2: truecolour without alpha";

    QImage translucent = opaqueImage();
    // A single pixel with alpha 100 is enough to require the alpha channel. This image is a fresh
    // one without text, which is what the last check on it depends on.
    translucent.setPixelColor(0, 0, QColor(1, 2, 3, 100));
    const auto alpha = pngDataWithText(translucent, parametersKey);
    ASSERT_TRUE(alpha);
    // Colour type 6 is truecolour with alpha, found at the same byte as above.
    EXPECT_EQ(uchar((*alpha)[8 + 8 + 9]), 6) << "transparency kept";
    EXPECT_TRUE(pngTextChunks(*alpha).empty()) << "no recipe, no chunk";
}

// The files are put together from raw chunks instead of with our writer, so the reader is tested
// against the format itself. Here the chunks stand after the pixel data, just before IEND, whereas
// our writer puts them right after IHDR; the reader has to find them in both places.
TEST(PngTextChunks, OtherToolsFilesAreRead)
{
    const QByteArray png = plainPng(opaqueImage());
    const QByteArray a1111 = "masterpiece, (cat:1.2)\nNegative prompt: blurry\nSteps: 30, Sampler: DPM++ 2M, "
                             "Schedule type: Karras, CFG scale: 6.5, Seed: 42, Size: 512x512, Model hash: 6ce0161689, "
                             "Model: v1-5, Version: v1.10.1";
    const QByteArray comfyWorkflow = R"({"last_node_id": 9, "nodes": []})";
    const QByteArray comfyPrompt = R"({"3": {"class_type": "KSampler", "inputs": {"seed": 42}}})";
    struct Case {
        QByteArray file;
        QString parameters;
        const char* why;
    };
    // What stands between keyword and text differs by type. tEXt has one null. zTXt has a null and
    // then the compression method, 0, hence two zero bytes. iTXt has a null, a flag of 1 for
    // compressed, method 0, the language "en" with its null, and a null ending an empty translated
    // keyword. The explicit size of 6 is needed because a byte array made from a plain C string
    // would stop at the first null.
    const std::vector<Case> cases = {
        {withChunksBeforeEnd(png, rawChunk("tEXt", "parameters" + QByteArray(1, '\0') + a1111)), QString::fromLatin1(a1111),
         "the most used tool: tEXt before IEND"},
        {withChunksBeforeEnd(png, rawChunk("zTXt", "parameters" + QByteArray(2, '\0') + deflated(a1111))),
         QString::fromLatin1(a1111), "compressed text"},
        {withChunksBeforeEnd(png, rawChunk("iTXt", "parameters" + QByteArray(1, '\0') + QByteArray("\1\0en\0\0", 6) +
                                                        deflated(QStringLiteral("\u732b\nSteps: 5").toUtf8()))),
         QStringLiteral("\u732b\nSteps: 5"), "compressed UTF-8 with a language tag"},
        {withChunksBeforeEnd(png, rawChunk("tEXt", "prompt" + QByteArray(1, '\0') + comfyPrompt) +
                                      rawChunk("tEXt", "workflow" + QByteArray(1, '\0') + comfyWorkflow) +
                                      rawChunk("tEXt", "parameters" + QByteArray(1, '\0') + a1111)),
         QString::fromLatin1(a1111), "a ComfyUI file that also carries parameters"},
    };
    for (const auto& c : cases) {
        // Called without a list of keys, the reader returns the texts under any key, so the
        // ComfyUI file may yield more entries than the one looked up here.
        const auto texts = pngTextChunks(c.file);
        // The key is checked first so that a miss is reported with its case, where at() would
        // throw.
        ASSERT_TRUE(texts.count(parametersKey)) << c.why;
        EXPECT_EQ(texts.at(parametersKey), c.parameters) << c.why;
    }
    // Damage never reads past the data.
    QByteArray cut = cases.front().file;
    // Thirty bytes take away the 12 of IEND and 18 of the text chunk: its 4 checksum bytes and the
    // last 14 of its text. The chunk's length field now promises more than is left.
    cut.chop(30);
    // The returned map is not looked at here; the test has to get past the call. That a cut file
    // gives an empty map is checked in the test of the text bound.
    EXPECT_NO_FATAL_FAILURE(pngTextChunks(cut));
    // The framing and checksum of this chunk are right, since rawChunk computed them; it is the
    // contents that are no zlib stream. The refusal must therefore come from the inflating step.
    EXPECT_TRUE(pngTextChunks(withChunksBeforeEnd(png, rawChunk("zTXt", "parameters" + QByteArray(2, '\0') + "junk")))
                    .empty());
}

// A QBuffer that counts the bytes handed out, to show what a reader read and what it skipped.
class CountingBuffer : public QBuffer {
public:
    using QBuffer::QBuffer;
    // Adds up over the life of the device and is not reset by seeking back, so a measurement needs
    // a fresh device.
    qint64 bytesRead = 0;

protected:
    // QIODevice fetches its bytes through this virtual method, while moving the position by
    // seeking does not pass through it. That is why the count separates bytes read from bytes
    // jumped over.
    qint64 readData(char* data, qint64 length) override
    {
        const qint64 count = QBuffer::readData(data, length);
        // A failed read returns -1. Taking the larger of that and 0 keeps a failure from lowering
        // the count.
        bytesRead += std::max<qint64>(count, 0);
        return count;
    }
};

// A single null ends the keyword and the text runs to the end of the chunk with no terminator of
// its own. The key must not contain a null, or the reader would split the two at the wrong place.
QByteArray textChunk(const QByteArray& key, const QByteArray& text)
{
    return rawChunk("tEXt", key + QByteArray(1, '\0') + text);
}

// The first zero byte ends the keyword and the second is the compression method, 0 for deflate.
// The chunk's length is that of the compressed bytes and tells a reader nothing about how large
// the text becomes.
QByteArray compressedChunk(const QByteArray& key, const QByteArray& text)
{
    return rawChunk("zTXt", key + QByteArray(2, '\0') + deflated(text));
}

// The bound has to hold for the text as it comes out, not for the bytes in the file: a long run of
// one character deflates to a tiny fraction of its size, so a small chunk may open into a huge
// text. The test checks the bound for a single text, for the sum over an image, and for chunks
// that should not be read in the first place.
TEST(PngTextChunks, HostileFilesCostNoMoreThanTheTextBound)
{
    const QByteArray png = plainPng(opaqueImage());
    const QByteArray recipe = "a cat\nSteps: 20, Sampler: Euler, Seed: 1";
    // One byte more than allowed, so an off-by-one in the comparison would let it through.
    const QByteArray over(maximumPngText + 1, 'x');
    // Three quarters of the bound: one such text fits, while two make one and a half times the
    // bound. That is how the third case shows that the sum counts and not each text by itself.
    const QByteArray most(maximumPngText * 3 / 4, 'y');
    struct Case {
        QByteArray chunks;
        std::map<QString, QString> expected;  // what the recipe keys read
        const char* why;
    };
    // In the third case the prompt is taken, the parameters would go over the bound, and the tiny
    // workflow after them is missing from the expected map although it would have fitted: going
    // over the bound ends the reading. A damaged chunk, as in the fourth case, does not end it.
    // The fifth case has two large texts under keys nobody asked for, and the recipe after them is
    // still read.
    const std::vector<Case> cases = {
        {compressedChunk("parameters", over), {}, "compressed text beyond the bound is dropped, not inflated whole"},
        {textChunk("parameters", over), {}, "plain text beyond the bound is skipped"},
        {compressedChunk("prompt", most) + compressedChunk("parameters", most) + textChunk("workflow", "{}"),
         {{QStringLiteral("prompt"), QString::fromLatin1(most)}},
         "the bound is for the whole image: the second large text is over it, and nothing is read after"},
        {rawChunk("zTXt", "parameters" + QByteArray(2, '\0') + "junk") + textChunk("parameters", recipe),
         {{QStringLiteral("parameters"), QString::fromLatin1(recipe)}}, "a damaged chunk is skipped, a later one read"},
        {textChunk("Comment", most) + compressedChunk("Software", most) + textChunk("parameters", recipe),
         {{QStringLiteral("parameters"), QString::fromLatin1(recipe)}}, "other keys cost nothing of the bound"},
    };
    for (const auto& c : cases) {
        const QByteArray file = withChunksBeforeEnd(png, c.chunks);
        // The list names the wanted keys. Texts under other keys are left out of the result and
        // out of the sum.
        EXPECT_EQ(pngTextChunks(file, {QStringLiteral("parameters"), QStringLiteral("prompt"), QStringLiteral("workflow")}),
                  c.expected)
            << c.why;
    }

    // Sixty compressed texts under other keys, a large plain one, then the recipe: only the
    // recipe's chunk is read, the others passed over unread.
    QByteArray many;
    // Four MiB of zeros in each of sixty chunks would come to 240 MiB if they were all inflated,
    // though the file itself stays far smaller.
    const QByteArray zeros(4 << 20, '\0');
    for (int i = 0; i < 60; ++i)
        many += compressedChunk("key" + QByteArray::number(i), zeros);
    // Eight MiB that do not shrink, since this chunk is plain text. Reading through it rather than
    // seeking past it would by itself break the limit on bytes read below.
    many += textChunk("Comment", QByteArray(8 << 20, 'c'));
    // The recipe goes last, so the reader has to get past every large chunk before it finds what
    // it was asked for.
    const QByteArray hostile = withChunksBeforeEnd(png, many + textChunk("parameters", recipe));
    CountingBuffer device;
    // QBuffer ignores setData while it is open, so the data has to be set before the call to open.
    device.setData(hostile);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    const auto texts = pngTextChunks(device, {QStringLiteral("parameters")});
    EXPECT_EQ(texts, (std::map<QString, QString>{{QStringLiteral("parameters"), QString::fromLatin1(recipe)}}));
    // The limit of 65536 bytes leaves room for the chunk headers, the recipe and some reading
    // ahead, yet is far below the 8 MiB of the comment text.
    EXPECT_LT(device.bytesRead, 64 * 1024) << "of " << hostile.size() << " bytes";

    // A chunk that claims more than the file holds ends the reading, whatever it claims.
    QByteArray cut = withChunksBeforeEnd(png, textChunk("parameters", recipe));
    // As in the earlier cut, IEND goes along with 18 bytes of the recipe's chunk. Half a recipe
    // must not be handed out as if it were a whole one, so the expected result is empty.
    cut.chop(30);
    EXPECT_TRUE(pngTextChunks(cut).empty());
    // The first 33 bytes are the signature and the complete IHDR chunk. The length that follows is
    // 0xfffffff0, or 4294967280; held in a signed 32-bit number it would be -16, and adding the 12
    // bytes of framing would move a reader backwards. The size of 8 covers the four length bytes
    // and the four letters of the type.
    QByteArray huge = png.left(33) + QByteArray("\xff\xff\xff\xf0tEXt", 8) + "parameters";
    EXPECT_TRUE(pngTextChunks(huge).empty());
}

// The parser has to find the settings line even when it is not the last one. The cases set the two
// readings against each other: lines after a real settings line become settings, and text that
// merely looks like pairs stays prompt text.
TEST(GenerationParametersText, LinesAfterTheSettingsLineAreSettingsOfTheirOwn)
{
    struct Case {
        QString text;
        QString prompt;
        QString negativePrompt;
        std::vector<std::pair<QString, QString>> settings;
        const char* why;
    };
    // In the second case "cat, two lines" has no key of its own, so it continues the Template
    // value, line break included. In the third, the last line holds three weighted terms such as
    // "(low quality:1.4)", which could be mistaken for three pairs; the line starting with Steps
    // above it has to win. The sixth case has three pairs followed by another line, but no Steps
    // among them, so the whole text is the prompt.
    const std::vector<Case> cases = {
        {QStringLiteral("a red cat\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 5\n"
                        "Template: a {red|blue} cat\nNegative Template: blurry"),
         QStringLiteral("a red cat"), QStringLiteral("blurry"),
         {{"Steps", "20"}, {"Sampler", "Euler a"}, {"CFG scale", "7"}, {"Seed", "5"}, {"Template", "a {red|blue} cat"},
          {"Negative Template", "blurry"}},
         "a prompt extension's template lines"},
        {QStringLiteral("a cat\nSteps: 20, Sampler: Euler, Seed: 5\nTemplate: a {big|small}\ncat, two lines"),
         QStringLiteral("a cat"), QString(),
         {{"Steps", "20"}, {"Sampler", "Euler"}, {"Seed", "5"}, {"Template", "a {big|small}\ncat, two lines"}},
         "a template over two lines, no negative prompt"},
        {QStringLiteral("a red cat\nNegative prompt: (worst quality:1.4), (low quality:1.4), (blurry:1.2)\n"
                        "Steps: 20, Sampler: DPM++ 2M, CFG scale: 7, Seed: 5, Size: 512x768, Model: dreamshaper\n"
                        "Template: a {red|blue} cat\nNegative Template: (worst quality:1.4), (low quality:1.4), (blurry:1.2)"),
         QStringLiteral("a red cat"), QStringLiteral("(worst quality:1.4), (low quality:1.4), (blurry:1.2)"),
         {{"Steps", "20"}, {"Sampler", "DPM++ 2M"}, {"CFG scale", "7"}, {"Seed", "5"}, {"Size", "512x768"},
          {"Model", "dreamshaper"}, {"Template", "a {red|blue} cat"},
          {"Negative Template", "(worst quality:1.4), (low quality:1.4), (blurry:1.2)"}},
         "a negative template of three weighted terms last: not the settings line"},
        {QStringLiteral("(masterpiece:1.2), a big cat\nSteps: 20, Sampler: Euler, CFG scale: 7, Seed: 5\n"
                        "Template: (masterpiece:1.2), (best quality:1.1), a {big|small} cat"),
         QStringLiteral("(masterpiece:1.2), a big cat"), QString(),
         {{"Steps", "20"}, {"Sampler", "Euler"}, {"CFG scale", "7"}, {"Seed", "5"},
          {"Template", "(masterpiece:1.2), (best quality:1.1), a {big|small} cat"}},
         "a weighted positive template last"},
        {QStringLiteral("a cat\n(worst quality:1.4), (low quality:1.4), (blurry:1.2)"),
         QStringLiteral("a cat\n(worst quality:1.4), (low quality:1.4), (blurry:1.2)"), QString(), {},
         "weighted terms are prompt text, not three pairs"},
        {QStringLiteral("a: 1, b: 2, c: 3\nnote: this is prompt text"), QStringLiteral("a: 1, b: 2, c: 3\nnote: this is prompt text"),
         QString(), {}, "pairs without Steps before a last line are prompt text"},
        {QStringLiteral("x: 1, y: 2, Steps: 3\nNegative prompt: dog"), QStringLiteral("x: 1, y: 2, Steps: 3"), QStringLiteral("dog"),
         {}, "the negative prompt is never a trailing line"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseGenerationParameters(c.text);
        ASSERT_TRUE(parsed) << c.why;
        EXPECT_EQ(parsed->prompt, c.prompt) << c.why;
        EXPECT_EQ(parsed->negativePrompt, c.negativePrompt) << c.why;
        // The settings are a list of pairs, so this compares their order as well as their values.
        // The order counts because the text is written out again from it.
        EXPECT_EQ(parsed->settings, c.settings) << c.why;
    }
    // The typed reading of the same text. The extra Template keys must not give rise to a note,
    // since notes are shown for settings that could not be used. The index ties this to the first
    // case, so a new case belongs at the end of the table.
    const auto settings = recipeSettings(*parseGenerationParameters(cases[0].text));
    EXPECT_EQ(settings.steps, 20);
    // The suffix keeps the comparison unsigned; seeds go up to 4294967295, which a signed 32-bit
    // number cannot hold.
    EXPECT_EQ(settings.seed, 5u);
    EXPECT_EQ(settings.scheduler, StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    EXPECT_TRUE(settings.notes.isEmpty()) << settings.notes.join("; ").toStdString();
    // The extension's recipe with weighted negative terms: every setting read, and offered as a
    // recipe when pasted.
    const auto weighted = recipeSettings(*parseGenerationParameters(cases[2].text));
    EXPECT_EQ(weighted.steps, 20);
    EXPECT_EQ(weighted.guidanceScale, 7.0f);
    EXPECT_EQ(weighted.size, QSize(512, 768));
    EXPECT_EQ(weighted.modelName, QStringLiteral("dreamshaper"));
    EXPECT_TRUE(weighted.notes.isEmpty()) << weighted.notes.join("; ").toStdString();
    // Both texts end in a template line with weighted terms, so the check for a pasted recipe also
    // has to look further up than the last line.
    EXPECT_TRUE(looksLikeRecipe(cases[2].text));
    EXPECT_TRUE(looksLikeRecipe(cases[3].text));
}

// The first table goes both ways, from a request to names and back to the same scheduler and
// spacing. The second goes one way, from names that other tools or earlier recipes use to our
// values. A new scheduler or spacing needs a row in the first table, or a name that does not read
// back would go unnoticed.
TEST(RunRecipes, SamplerAndScheduleNamesAreTheWebUIsAndOurOldOnesAreStillRead)
{
    using S = StableDiffusionScheduler;
    using T = TimeStepSpacing;
    struct Case {
        S scheduler;
        T spacing;
        const char* sampler;
        const char* scheduleType;  // empty: not written
    };
    // An empty schedule type stands for a sampler whose recipe leaves that key out, as with PLMS,
    // LCM or DDIM. "Euler" with "DDIM" must come back as leading and "DDIM Uniform" as
    // ddimUniform; the two names are close, but they mean different time steps.
    const std::vector<Case> cases = {
        {S::pndmScheduler, T::linspace, "PLMS", ""},
        {S::dpmSolverMultistepScheduler, T::karras, "DPM++ 2M", "Karras"},
        {S::dpmSolverMultistepScheduler, T::linspace, "DPM++ 2M", "Uniform"},
        {S::eulerDiscreteScheduler, T::leading, "Euler", "DDIM"},
        {S::eulerAncestralDiscreteScheduler, T::linspace, "Euler a", "Uniform"},
        {S::lcmScheduler, T::linspace, "LCM", ""},
        {S::eulerDiscreteScheduler, T::normal, "Euler", "Normal"},
        {S::eulerDiscreteScheduler, T::simple, "Euler", "Simple"},
        {S::dpmSolverMultistepScheduler, T::sgmUniform, "DPM++ 2M", "SGM Uniform"},
        {S::eulerAncestralDiscreteScheduler, T::exponential, "Euler a", "Exponential"},
        {S::eulerDiscreteScheduler, T::ddimUniform, "Euler", "DDIM Uniform"},
        {S::dpmSolverMultistepScheduler, T::beta, "DPM++ 2M", "Beta"},
        {S::kDiffusionDPMPP2M, T::karras, "DPM++ 2M (k-diffusion)", "Karras"},
        {S::lms, T::exponential, "LMS", "Exponential"},
        {S::dpmpp2MSDE, T::normal, "DPM++ 2M SDE", "Normal"},
        {S::heun, T::karras, "Heun", "Karras"},
        {S::dpm2, T::exponential, "DPM2", "Exponential"},
        {S::dpm2Ancestral, T::linspace, "DPM2 a", "Uniform"},
        {S::dpmpp2SAncestral, T::karras, "DPM++ 2S a", "Karras"},
        {S::dpmppSDE, T::karras, "DPM++ SDE", "Karras"},
        {S::dpmpp3MSDE, T::exponential, "DPM++ 3M SDE", "Exponential"},
        {S::ddim, T::linspace, "DDIM", ""},
        {S::kDiffusionDPMPP2M, T::webUIExponential, "DPM++ 2M (k-diffusion)", "Exponential (web UI)"},
        {S::eulerDiscreteScheduler, T::webUIBeta, "Euler", "Beta (web UI)"},
        {S::heun, T::alignYourSteps, "Heun", "Align Your Steps"},
        {S::eulerDiscreteScheduler, T::klOptimal, "Euler", "KL Optimal"},
        {S::eulerDiscreteScheduler, T::polyexponential, "Euler", "Polyexponential"},
        // The web UI's UniPC keeps its own grid; ComfyUI's read the schedule type.
        {S::webUIUniPC, T::linspace, "UniPC", ""},
        {S::uniPC, T::karras, "UniPC (ComfyUI)", "Karras"},
        {S::uniPCBH2, T::sgmUniform, "UniPC BH2", "SGM Uniform"},
        {S::deis, T::exponential, "DEIS", "Exponential"},
        {S::tcd, T::sgmUniform, "TCD", "SGM Uniform"},
        {S::eulerCFGPP, T::karras, "Euler CFG++", "Karras"},
        {S::eulerAncestralCFGPP, T::sgmUniform, "Euler a CFG++", "SGM Uniform"},
        {S::dpmpp2MCFGPP, T::exponential, "DPM++ 2M CFG++", "Exponential"},
        {S::dpmpp2SAncestralCFGPP, T::normal, "DPM++ 2S a CFG++", "Normal"},
        {S::ddimCFGPP, T::linspace, "DDIM CFG++", ""},
        {S::dpmpp2MSDEHeun, T::webUIExponential, "DPM++ 2M SDE Heun", "Exponential (web UI)"},
        {S::dpmFast, T::linspace, "DPM fast", ""},
        {S::restart, T::karras, "Restart", "Karras"},
        {S::dpmAdaptive, T::linspace, "DPM adaptive", ""},
    };
    for (const auto& c : cases) {
        GenerationRequest request;
        request.scheduler = c.scheduler;
        request.timeStepSpacing = c.spacing;
        // The arguments after the request are the prompt, the seed, the size and the loaded
        // package. No package is given here, so the names are tested without any model.
        const auto written = runParameters(request, QStringLiteral("p"), 1, QSize(8, 8), std::nullopt);
        EXPECT_EQ(written.value(QStringLiteral("Sampler")), QString::fromLatin1(c.sampler)) << c.sampler;
        // A missing key is turned into an empty text, so one comparison covers both the rows with
        // a schedule type and those that must not have one.
        EXPECT_EQ(written.value(QStringLiteral("Schedule type")).value_or(QString()), QString::fromLatin1(c.scheduleType))
            << c.sampler;
        // The parameters are read directly, with no text in between, so a failure here lies in the
        // names and not in the formatting or parsing.
        const auto read = recipeSettings(written);
        EXPECT_EQ(read.scheduler, c.scheduler) << c.sampler;
        // Tests the first character, which is 0 for an empty string. Where no schedule type was
        // written there is nothing to read the spacing from, so it is not compared.
        if (*c.scheduleType) {
            EXPECT_EQ(read.spacing, c.spacing) << c.sampler << " " << c.scheduleType;
        }
        EXPECT_TRUE(read.notes.isEmpty()) << read.notes.join("; ").toStdString();
    }
    // What Kavro wrote before, and ComfyUI's names.
    const std::vector<std::tuple<const char*, S, std::optional<T>>> older = {
        {"Sampler: PNDM, Schedule type: Linear", S::pndmScheduler, T::linspace},
        {"Sampler: DPM++ 2M, Schedule type: Leading", S::dpmSolverMultistepScheduler, T::leading},
        {"Sampler: dpmpp_2m, Schedule type: karras", S::kDiffusionDPMPP2M, T::karras},
        {"Sampler: euler_ancestral, Schedule type: normal", S::eulerAncestralDiscreteScheduler, T::normal},
        {"Sampler: euler, Schedule type: ddim_uniform", S::eulerDiscreteScheduler, T::ddimUniform},
        {"Sampler: lcm, Schedule type: sgm_uniform", S::lcmScheduler, T::sgmUniform},
        {"Sampler: euler, Schedule type: simple", S::eulerDiscreteScheduler, T::simple},
        {"Sampler: dpmpp_2m, Schedule type: exponential", S::kDiffusionDPMPP2M, T::exponential},
        {"Sampler: lms, Schedule type: karras", S::lms, T::karras},
        // The web UI's recipes (they say which tool wrote them) mean k-diffusion's DPM++ 2M.
        {"Sampler: DPM++ 2M, Schedule type: Karras, Version: v1.10.1", S::kDiffusionDPMPP2M, T::karras},
        {"Sampler: DPM++ 2M Karras, Version: v1.6.0", S::kDiffusionDPMPP2M, T::karras},
        {"Sampler: DPM++ 2M, Schedule type: Karras, Version: Kavro 1.2.0", S::dpmSolverMultistepScheduler, T::karras},
        // ... and its schedule types: "DDIM" is its DDIM Uniform levels, "Exponential" its own run.
        {"Sampler: LMS, Schedule type: Exponential, Version: v1.10.1", S::lms, T::webUIExponential},
        {"Sampler: Euler, Schedule type: DDIM, Version: v1.10.1", S::eulerDiscreteScheduler, T::ddimUniform},
        {"Sampler: Euler, Schedule type: DDIM", S::eulerDiscreteScheduler, T::leading},
        {"Sampler: Euler, Schedule type: SGM Uniform, Version: v1.10.1", S::eulerDiscreteScheduler, T::webUISgmUniform},
        {"Sampler: Euler, Schedule type: KL Optimal, Version: v1.10.1", S::eulerDiscreteScheduler, T::webUIKLOptimal},
        {"Sampler: Euler, Schedule type: kl_optimal", S::eulerDiscreteScheduler, T::klOptimal},
        {"Sampler: Euler, Schedule type: Align Your Steps, Version: v1.10.1", S::eulerDiscreteScheduler, T::alignYourSteps},
        {"Sampler: Euler a, Version: v1.10.1", S::eulerAncestralDiscreteScheduler, std::nullopt},
        {"Sampler: DPM++ 2M SDE Karras, Version: v1.6.0", S::dpmpp2MSDE, T::karras},
        {"Sampler: dpmpp_2m_sde_gpu, Schedule type: sgm_uniform", S::dpmpp2MSDE, T::sgmUniform},
        {"Sampler: Euler, Schedule type: Automatic", S::eulerDiscreteScheduler, std::nullopt},
        // The web UI's older names with the schedule in them, and ComfyUI's names.
        {"Sampler: DPM++ SDE Karras, Version: v1.6.0", S::dpmppSDE, T::karras},
        {"Sampler: DDIM, Version: v1.10.1", S::ddim, std::nullopt},
        {"Sampler: DPM2 a Karras, Version: v1.6.0", S::dpm2Ancestral, T::karras},
        {"Sampler: DPM++ 2S a Karras, Version: v1.6.0", S::dpmpp2SAncestral, T::karras},
        {"Sampler: Heun, Schedule type: Karras, Version: v1.10.1", S::heun, T::karras},
        {"Sampler: heun, Schedule type: normal", S::heun, T::normal},
        {"Sampler: dpm_2, Schedule type: karras", S::dpm2, T::karras},
        {"Sampler: dpm_2_ancestral, Schedule type: simple", S::dpm2Ancestral, T::simple},
        {"Sampler: dpmpp_2s_ancestral, Schedule type: karras", S::dpmpp2SAncestral, T::karras},
        {"Sampler: dpmpp_sde_gpu, Schedule type: karras", S::dpmppSDE, T::karras},
        {"Sampler: dpmpp_3m_sde, Schedule type: exponential", S::dpmpp3MSDE, T::exponential},
        {"Sampler: UniPC, Version: v1.10.1", S::webUIUniPC, std::nullopt},
        {"Sampler: uni_pc, Schedule type: karras", S::uniPC, T::karras},
        {"Sampler: uni_pc_bh2, Schedule type: sgm_uniform", S::uniPCBH2, T::sgmUniform},
        {"Sampler: deis, Schedule type: simple", S::deis, T::simple},
        {"Sampler: tcd, Schedule type: sgm_uniform", S::tcd, T::sgmUniform},
        // CFG++: the web UI's DDIM CFG++ (its own timesteps), ComfyUI's four, and 2M SDE with Heun's correction.
        {"Sampler: DDIM CFG++, Version: v1.10.1", S::ddimCFGPP, std::nullopt},
        {"Sampler: euler_cfg_pp, Schedule type: karras", S::eulerCFGPP, T::karras},
        {"Sampler: Euler a CFG++, Schedule type: Karras", S::eulerAncestralCFGPP, T::karras},
        {"Sampler: dpmpp_2m_cfg_pp, Schedule type: sgm_uniform", S::dpmpp2MCFGPP, T::sgmUniform},
        {"Sampler: dpmpp_2s_ancestral_cfg_pp, Schedule type: normal", S::dpmpp2SAncestralCFGPP, T::normal},
        {"Sampler: DPM++ 2M SDE Heun, Schedule type: Exponential, Version: v1.10.1", S::dpmpp2MSDEHeun, T::webUIExponential},
        {"Sampler: dpmpp_2m_sde_heun_gpu, Schedule type: karras", S::dpmpp2MSDEHeun, T::karras},
        {"Sampler: DPM fast, Version: v1.10.1", S::dpmFast, std::nullopt},
        {"Sampler: Restart, Schedule type: Karras, Version: v1.10.1", S::restart, T::karras},
    };
    for (const auto& [line, scheduler, spacing] : older) {
        // The Steps entry in front does more than complete the text. A last line with two pairs
        // counts as prompt text, so "Sampler: DDIM, Version: v1.10.1" becomes a settings line only
        // with Steps as its third pair.
        const auto read = recipeSettings(*parseGenerationParameters(QStringLiteral("p\nSteps: 20, ") + QString::fromLatin1(line)));
        EXPECT_EQ(read.scheduler, scheduler) << line;
        EXPECT_EQ(read.spacing, spacing) << line;
        // An empty list of notes shows that each name was recognised. Without this check, a row
        // that expects no spacing would also pass if its schedule name had been dropped as
        // unknown.
        EXPECT_TRUE(read.notes.isEmpty()) << line << ": " << read.notes.join("; ").toStdString();
    }
}

// ComfyUI's prompt graph of the default text-to-image workflow, with `extra` nodes and inputs
// merged over it.
QString comfyPrompt(const QJsonObject& extra = {})
{
    // The keys are node ids, and a value such as ["4", 0] is a link: output 0 of node 4. The
    // sampler, node 3, is where the settings are, and its links lead to the checkpoint and to the
    // two prompts. The seed is above 32 bits on purpose but below 2 to the 53rd, so it stays exact
    // as a JSON number.
    QJsonObject graph = QJsonDocument::fromJson(R"json({
        "3": {"class_type": "KSampler", "inputs": {"seed": 156680208700286, "steps": 25, "cfg": 6.5,
              "sampler_name": "dpmpp_2m", "scheduler": "karras", "denoise": 1, "model": ["4", 0],
              "positive": ["6", 0], "negative": ["7", 0], "latent_image": ["5", 0]}},
        "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "SD1.5/dreamshaper_8.safetensors"}},
        "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a lighthouse, (storm:1.2)", "clip": ["4", 1]}},
        "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry", "clip": ["4", 1]}},
        "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
        "9": {"class_type": "SaveImage", "inputs": {"images": ["8", 0], "filename_prefix": "ComfyUI"}}
    })json").object();
    // Inserting under an id that is already there replaces that node as a whole; its inputs are
    // not merged one by one. A case that gives its own node 3 must therefore repeat each link it
    // still needs.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        graph.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(graph).toJson(QJsonDocument::Compact));
}

// Malformed JSON in the second argument would give an empty object and no error, so a typing
// mistake in a case shows up as a node without inputs.
QJsonObject node(const char* classType, const char* inputs)
{
    return QJsonObject{{"class_type", classType}, {"inputs", QJsonDocument::fromJson(inputs).object()}};
}

// Settings are read by following links back from the sampler node. Each case changes one thing on
// that way: a node in between, a text that is itself a link, a loop, or the number of samplers.
TEST(ComfyRecipes, TheSamplersSettingsPromptsAndCheckpointAreRead)
{
    struct Case {
        QString prompt;
        std::vector<std::pair<QString, QString>> settings;  // those expected, in any order
        QString positive;
        QString negative;
        QString note;  // the first note, or why there is no recipe
        const char* why;
    };
    // In the second case the positive link goes from the sampler to node 11, a ControlNet, and on
    // through its conditioning input to the text in node 6; the model goes through the LoRA
    // loader, node 10, to node 4. Nodes 12 and 13 are named but not in the graph, so links that
    // are not needed must not stop the reading. The checkpoint "SD1.5/dreamshaper_8.safetensors"
    // loses its folder and its ending. In the fourth case node 6 links to itself, which has to end
    // in an empty prompt and a note, not in endless following.
    const std::vector<Case> cases = {
        {comfyPrompt(),
         {{"Steps", "25"}, {"Sampler", "dpmpp_2m"}, {"Schedule type", "karras"}, {"CFG scale", "6.5"}, {"Seed", "156680208700286"},
          {"Model", "dreamshaper_8"}},
         "a lighthouse, (storm:1.2)", "blurry", {}, "the default workflow"},
        {comfyPrompt({{"3", node("KSamplerAdvanced", R"({"noise_seed": 7, "steps": 30, "cfg": 8, "sampler_name": "euler_ancestral",
             "scheduler": "normal", "model": ["10", 0], "positive": ["11", 0], "negative": ["7", 0]})")},
                      {"10", node("LoraLoader", R"({"model": ["4", 0], "clip": ["4", 1], "lora_name": "ink.safetensors"})")},
                      {"11", node("ControlNetApply", R"({"conditioning": ["6", 0], "control_net": ["12", 0], "image": ["13", 0]})")}}),
         {{"Steps", "30"}, {"Sampler", "euler_ancestral"}, {"Seed", "7"}, {"CFG scale", "8"}, {"Model", "dreamshaper_8"}},
         "a lighthouse, (storm:1.2)", "blurry", {}, "the advanced sampler, through a LoRA loader and a ControlNet"},
        {comfyPrompt({{"3", node("KSampler", R"({"seed": 1, "steps": 20, "cfg": 7, "sampler_name": "euler", "scheduler": "normal",
             "denoise": 0.45, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0]})")},
                      {"6", node("CLIPTextEncode", R"({"text": ["14", 0], "clip": ["4", 1]})")},
                      {"14", node("PrimitiveString", R"({"value": "a text from a string node"})")}}),
         {{"Denoising strength", "0.45"}}, "a text from a string node", "blurry", {}, "denoise and a prompt text linked in"},
        {comfyPrompt({{"6", node("CLIPTextEncode", R"({"text": ["6", 0]})")}}), {{"Steps", "25"}}, "", "blurry",
         "The prompt of the ComfyUI workflow could not be traced to a text", "a loop ends, and is said"},
        {comfyPrompt({{"20", node("KSampler", R"({"seed": 2})")}}), {}, {}, {},
         "This image's ComfyUI workflow has 2 sampler nodes; Kavro reads a workflow with one", "two samplers"},
        {QStringLiteral(R"({"1": {"class_type": "SaveImage", "inputs": {}}})"), {}, {}, {},
         "This image's ComfyUI workflow has no KSampler node to read settings from", "no sampler"},
        {QStringLiteral("{not json"), {}, {}, {}, "This image's ComfyUI prompt could not be read", "damaged"},
    };
    for (const auto& c : cases) {
        const ImageRecipe recipe = comfyPromptRecipe(c.prompt);
        // value(0) gives an empty text when there are no notes, so the same line checks that the
        // cases without a note really have none.
        EXPECT_EQ(recipe.notes.value(0), c.note) << c.why;
        // Tells the cases with no recipe from the looping one, which has a note as well but still
        // gives settings and a negative prompt. A new case that expects no recipe must leave its
        // settings and both prompts empty to come in here.
        if (c.settings.empty() && !c.note.isEmpty() && c.positive.isEmpty() && c.negative.isEmpty()) {
            EXPECT_FALSE(recipe.parameters) << c.why;
            continue;
        }
        ASSERT_TRUE(recipe.parameters) << c.why;
        EXPECT_EQ(recipe.parameters->prompt, c.positive) << c.why;
        EXPECT_EQ(recipe.parameters->negativePrompt, c.negative) << c.why;
        // Checks the named keys and lets others pass, which allows a case to list just the
        // settings it is about.
        for (const auto& [key, value] : c.settings)
            EXPECT_EQ(recipe.parameters->value(key), value) << c.why << ": " << key.toStdString();
    }

    // In the controls' terms: ComfyUI's names are ours, a seed beyond 32 bits is said.
    const auto settings = recipeSettings(*comfyPromptRecipe(comfyPrompt()).parameters);
    EXPECT_EQ(settings.scheduler, StableDiffusionScheduler::kDiffusionDPMPP2M) << "ComfyUI's dpmpp_2m is k-diffusion's";
    EXPECT_EQ(settings.spacing, TimeStepSpacing::karras);
    EXPECT_EQ(settings.steps, 25);
    EXPECT_EQ(settings.guidanceScale, 6.5f);
    EXPECT_EQ(settings.modelName, QStringLiteral("dreamshaper_8"));
    // The largest 32-bit seed is 4294967295. The larger one is reported in a note with its full
    // number, not cut down to 32 bits, which would quietly give another picture.
    EXPECT_EQ(settings.notes, QStringList{QStringLiteral("Seed 156680208700286 is beyond the seeds Kavro makes")});
}

// Checks where a recipe is taken from when an image has several sources. The order is parameters,
// then the prompt graph, then the editor's workflow, and it depends on the key and not on which
// chunk comes first in the file.
TEST(ComfyRecipes, AnImageWithOnlyItsWorkflowOrPromptGivesItsRecipe)
{
    // The editor's own form: widget values in order, links by number.
    const QByteArray workflow = R"({"last_node_id": 9, "nodes": [
        {"id": 3, "type": "KSampler", "inputs": [{"name": "model", "link": 1}, {"name": "positive", "link": 4},
         {"name": "negative", "link": 6}], "widgets_values": [42, "fixed", 18, 5.5, "euler", "karras", 1]},
        {"id": 4, "type": "CheckpointLoaderSimple", "widgets_values": ["v1-5-pruned-emaonly.ckpt"]},
        {"id": 6, "type": "CLIPTextEncode", "inputs": [{"name": "clip", "link": 3}], "widgets_values": ["a red fox"]},
        {"id": 7, "type": "CLIPTextEncode", "inputs": [{"name": "clip", "link": 5}], "widgets_values": ["text, watermark"]}],
        "links": [[1, 4, 0, 3, 0, "MODEL"], [3, 4, 1, 6, 0, "CLIP"], [4, 6, 0, 3, 1, "CONDITIONING"],
                  [5, 4, 1, 7, 0, "CLIP"], [6, 7, 0, 3, 2, "CONDITIONING"]]})";
    const QByteArray png = plainPng(opaqueImage());
    struct Case {
        QByteArray chunks;
        QString prompt;
        QString seed;
        const char* why;
    };
    // The third case puts the graph first in the file and the parameters after it, and the
    // parameters still win. Its iTXt chunk is uncompressed: the five zero bytes are the null after
    // the keyword, the flag, the method, and the ends of an empty language and an empty translated
    // keyword.
    const std::vector<Case> cases = {
        {textChunk("workflow", workflow), "a red fox", "42", "the workflow alone"},
        {textChunk("prompt", comfyPrompt().toUtf8()) + textChunk("workflow", workflow), "a lighthouse, (storm:1.2)",
         "156680208700286", "the prompt graph is read before the workflow"},
        {rawChunk("iTXt", "prompt" + QByteArray("\0\0\0\0\0", 5) + comfyPrompt().toUtf8()) +
             textChunk("parameters", "a cat\nSteps: 20, Sampler: Euler, Seed: 3"),
         "a cat", "3", "parameters are read before ComfyUI's graph"},
    };
    for (const auto& c : cases) {
        const ImageRecipe recipe = recipeOfPng(withChunksBeforeEnd(png, c.chunks));
        // The notes go into the failure message because they give the reason when no recipe was
        // found.
        ASSERT_TRUE(recipe.parameters) << c.why << ": " << recipe.notes.join("; ").toStdString();
        EXPECT_EQ(recipe.parameters->prompt, c.prompt) << c.why;
        EXPECT_EQ(recipe.parameters->value(QStringLiteral("Seed")), c.seed) << c.why;
    }
    // The workflow form has to end in the same kind of typed settings as the prompt graph,
    // negative prompt and model name included, so the rest of the first case is checked here.
    const auto fromWorkflow = recipeSettings(*recipeOfPng(withChunksBeforeEnd(png, cases[0].chunks)).parameters);
    EXPECT_EQ(fromWorkflow.negativePrompt, QStringLiteral("text, watermark"));
    EXPECT_EQ(fromWorkflow.steps, 18);
    EXPECT_EQ(fromWorkflow.guidanceScale, 5.5f);
    EXPECT_EQ(fromWorkflow.scheduler, StableDiffusionScheduler::eulerDiscreteScheduler);
    EXPECT_EQ(fromWorkflow.spacing, TimeStepSpacing::karras);
    EXPECT_EQ(fromWorkflow.modelName, QStringLiteral("v1-5-pruned-emaonly"));

    // An image without any text is an ordinary case and gets a note of its own, so the user learns
    // why no settings changed.
    EXPECT_EQ(recipeOfPng(png).notes, QStringList{QStringLiteral("This image carries no generation parameters")});
}

// Each case is used both ways: formatting the parameters must give the text, and parsing the text
// must give the same parameters. What the formatter quotes, the parser has to unquote.
TEST(GenerationParametersText, FormatAndParseAsOtherToolsDo)
{
    struct Case {
        GenerationParameters parameters;
        QString text;
        const char* why;
    };
    // Quoting is there because commas separate pairs and colons separate key and value: "my model,
    // v2" written bare would break off at the comma. In the fourth case the note's line break
    // becomes a backslash and an n inside the quotes, which keeps the settings on a single line,
    // while a value such as "DPM++ 2M" needs no quotes and gets none.
    const std::vector<Case> cases = {
        {{QStringLiteral("a cat"), QStringLiteral("dog"), {{"Steps", "20"}, {"Sampler", "DPM++ 2M"}, {"Seed", "7"}}},
         QStringLiteral("a cat\nNegative prompt: dog\nSteps: 20, Sampler: DPM++ 2M, Seed: 7"), "the three parts"},
        {{QStringLiteral("a cat"), QString(), {{"Steps", "20"}, {"CFG scale", "7"}, {"Seed", "7"}}},
         QStringLiteral("a cat\nSteps: 20, CFG scale: 7, Seed: 7"), "no negative line when empty"},
        {{QStringLiteral("line one\nline two, (x:1.2)"), QStringLiteral("a\nb"), {{"Steps", "1"}, {"Size", "8x8"}, {"Seed", "0"}}},
         QStringLiteral("line one\nline two, (x:1.2)\nNegative prompt: a\nb\nSteps: 1, Size: 8x8, Seed: 0"),
         "newlines in both prompts"},
        {{QStringLiteral("p"), QString(), {{"Steps", "2"}, {"Model", "my model, v2"}, {"Lora hashes", "a: 1, b: 2"}, {"Note", "say \"hi\"\nbye"}}},
         QStringLiteral("p\nSteps: 2, Model: \"my model, v2\", Lora hashes: \"a: 1, b: 2\", Note: \"say \\\"hi\\\"\\nbye\""),
         "values with commas, colons, quotes or newlines are JSON strings"},
        {{QStringLiteral("\u732b"), QString(), {{"Steps", "3"}, {"Model", "\u732b: v1"}, {"Seed", "1"}}},
         QStringLiteral("\u732b\nSteps: 3, Model: \"\u732b: v1\", Seed: 1"), "non-ASCII stays as it is in quoted values"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatGenerationParameters(c.parameters), c.text) << c.why;
        const auto parsed = parseGenerationParameters(c.text);
        ASSERT_TRUE(parsed) << c.why;
        EXPECT_EQ(*parsed, c.parameters) << c.why;
    }
    // A last line needs at least three pairs to count as settings. This one has two, so it stays
    // part of the prompt, even though Steps is among them.
    const auto shortLast = parseGenerationParameters(QStringLiteral("a cat\nSteps: 20, Seed: 1"));
    ASSERT_TRUE(shortLast);
    EXPECT_EQ(shortLast->prompt, QStringLiteral("a cat\nSteps: 20, Seed: 1")) << "two pairs are prompt text";
    // Text of nothing but white space gives no result at all, which is different from a recipe
    // with an empty prompt.
    EXPECT_FALSE(parseGenerationParameters(QStringLiteral("  \n ")));

    EXPECT_TRUE(looksLikeRecipe(QStringLiteral("a\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1")));
    EXPECT_FALSE(looksLikeRecipe(QStringLiteral("a photo of a cat, (detailed:1.2)")));
    // This line has three pairs, so the count is met; Steps is what it lacks. The check for pasted
    // text is stricter than the parser, because ordinary text put in a prompt field should not be
    // offered as a recipe.
    EXPECT_FALSE(looksLikeRecipe(QStringLiteral("a\nSeed: 1, Size: 8x8, Foo: bar"))) << "no Steps";
}

// Covers the step from texts to typed values. What cannot be read leaves its field empty and adds
// one note, and the remaining settings are still taken over.
TEST(RecipeSettingsOfParameters, SpellingsAndWhatCannotBeRead)
{
    struct Case {
        QString text;
        std::optional<StableDiffusionScheduler> scheduler;
        std::optional<TimeStepSpacing> spacing;
        int notes;
        const char* why;
    };
    using S = StableDiffusionScheduler;
    // None of these texts has a Version entry, so the names are read in our own sense: "DPM++ 2M"
    // is dpmSolverMultistepScheduler here. In the case with two notes, "x" is no number and
    // 99999999999 is above 4294967295, yet the sampler beside them is still read.
    const std::vector<Case> cases = {
        {QStringLiteral("p\nSteps: 20, Sampler: DPM++ 2M, Schedule type: Karras, Seed: 3"), S::dpmSolverMultistepScheduler,
         TimeStepSpacing::karras, 0, "sampler and schedule type"},
        {QStringLiteral("p\nSteps: 20, Sampler: DPM++ 2M Karras, Seed: 3"), S::dpmSolverMultistepScheduler,
         TimeStepSpacing::karras, 0, "Karras in an older sampler name"},
        {QStringLiteral("p\nSteps: 20, Sampler: plms, Seed: 3"), S::pndmScheduler, std::nullopt, 0, "any case"},
        {QStringLiteral("p\nSteps: 20, Sampler: Euler a, Seed: 3"), S::eulerAncestralDiscreteScheduler, std::nullopt, 0,
         "the ancestral sampler"},
        {QStringLiteral("p\nSteps: 20, Sampler: Euler, Seed: 3"), S::eulerDiscreteScheduler, std::nullopt, 0, "Euler"},
        {QStringLiteral("p\nSteps: 20, Sampler: Euler SMEA Dy, Seed: 3"), std::nullopt, std::nullopt, 1, "an unknown sampler is said"},
        {QStringLiteral("p\nSteps: x, Sampler: LCM, Seed: 99999999999"), S::lcmScheduler, std::nullopt, 2,
         "unreadable steps and a seed beyond 32 bits"},
        {QStringLiteral("p\nSteps: 20, Seed: 3, Clip skip: 0"), std::nullopt, std::nullopt, 1, "a clip skip below the last layer"},
        {QStringLiteral("p\nSteps: 20, Seed: 3, Clip skip: two"), std::nullopt, std::nullopt, 1, "a clip skip that is no number"},
    };
    for (const auto& c : cases) {
        const auto settings = recipeSettings(*parseGenerationParameters(c.text));
        EXPECT_EQ(settings.scheduler, c.scheduler) << c.why;
        EXPECT_EQ(settings.spacing, c.spacing) << c.why;
        EXPECT_EQ(settings.notes.size(), c.notes) << c.why << ": " << settings.notes.join("; ").toStdString();
    }
    // The seed is the largest one that fits 32 bits and has to be taken without a note. The
    // strength stays at 0.4 because no Version entry says that the web UI wrote the recipe; with
    // one it would be adjusted, as the last test shows.
    const auto full = recipeSettings(*parseGenerationParameters(QStringLiteral(
        "a cat\nNegative prompt: dog\nSteps: 30, CFG scale: 6.5, Seed: 4294967295, Size: 768x512, Denoising strength: 0.4, "
        "Model hash: 6ce0161689, Model: v1-5, Clip skip: 2")));
    EXPECT_EQ(full.steps, 30);
    EXPECT_EQ(full.guidanceScale, 6.5f);
    EXPECT_EQ(full.seed, 4294967295u);
    EXPECT_EQ(full.size, QSize(768, 512));
    EXPECT_EQ(full.strength, 0.4);
    EXPECT_EQ(full.modelHash, QStringLiteral("6ce0161689"));
    EXPECT_EQ(full.modelName, QStringLiteral("v1-5"));
    EXPECT_EQ(full.clipSkip, 2);
    // A recipe that does not mention clip skip leaves the field empty, so a reader can tell "not
    // said" from a value that was given.
    EXPECT_EQ(recipeSettings(*parseGenerationParameters(QStringLiteral("p\nSteps: 20, Seed: 3"))).clipSkip, std::nullopt);
}

// Fixes the order and spelling of the written keys, since other tools read this text too. The one
// request is changed step by step, so the later checks build on the values set before them.
TEST(RunRecipes, ARunRecordsItsSettings)
{
    GenerationRequest request;
    request.negativePrompt = QStringLiteral("blurry, dark");
    request.scheduler = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    request.timeStepSpacing = TimeStepSpacing::karras;
    request.guidanceScale = 7.5f;
    request.stepCount = 25;
    // A user's own model is recorded by the hash of its file and by its short name. Further down
    // the same package is turned into a built-in model, which changes what is written as the hash.
    LoadedPackage package;
    package.model.modelId = "user-my-model";
    package.model.modelShortName = "My Model";
    package.model.isUserModel = true;
    package.modelHash = QStringLiteral("0123456789");
    const auto parameters = runParameters(request, QStringLiteral("a cat, (oil:1.2)"), 77, QSize(512, 512), package);
    const QString text = formatGenerationParameters(parameters);
    // The comparison ends after "Version: Kavro " so that the test does not have to change with
    // each release. Everything before it, the order of the keys included, is compared exactly.
    EXPECT_TRUE(text.startsWith(QStringLiteral("a cat, (oil:1.2)\nNegative prompt: blurry, dark\nSteps: 25, Sampler: DPM++ 2M, "
                                               "Schedule type: Karras, CFG scale: 7.5, Seed: 77, Size: 512x512, Model hash: "
                                               "0123456789, Model: My Model, Version: Kavro ")))
        << text.toStdString();
    // Strength has a meaning only when a run starts from an image. Without one the key is left
    // out, so the recipe does not pass for an image-to-image run.
    EXPECT_FALSE(parameters.value(QStringLiteral("Denoising strength"))) << "no guide image";

    package.model.isUserModel = false;
    package.model.modelId = "coreml-stable-diffusion-v1-5";
    request.scheduler = StableDiffusionScheduler::pndmScheduler;
    // The starting image is what turns this into an image-to-image run; the strength set after it
    // is written because the image is there.
    request.startingImage = std::make_shared<const QImage>(opaqueImage());
    request.strength = 0.6;
    const auto builtIn = runParameters(request, QStringLiteral("p"), 1, QSize(8, 8), package);
    EXPECT_EQ(builtIn.value(QStringLiteral("Model hash")), QStringLiteral("coreml-stable-diffusion-v1-5"))
        << "built-in models go by their catalogue name";
    EXPECT_FALSE(builtIn.value(QStringLiteral("Schedule type"))) << "PNDM reads no spacing";
    EXPECT_EQ(builtIn.value(QStringLiteral("Denoising strength")), QStringLiteral("0.6"));
    EXPECT_FALSE(builtIn.value(QStringLiteral("Clip skip"))) << "the last layer goes unsaid, as in the web UI";

    // The request still has its starting image and its strength of 0.6, so the text shows that the
    // clip skip comes directly after the strength.
    request.clipSkip = 2;
    const QString skipping = formatGenerationParameters(runParameters(request, QStringLiteral("p"), 1, QSize(8, 8), package));
    EXPECT_TRUE(skipping.contains(QStringLiteral("Denoising strength: 0.6, Clip skip: 2"))) << skipping.toStdString();
    EXPECT_EQ(recipeSettings(*parseGenerationParameters(skipping)).clipSkip, 2) << "read back";
}

// The names and hashes of several files go into one value, so that value contains the same ", "
// and ": " that separate the settings themselves. The test follows it from the request to the text
// and back to equal lists.
TEST(RunRecipes, LoRAAndEmbeddingHashesAreWrittenAsOneQuotedValueAndReadBack)
{
    GenerationRequest request;
    request.loraHashes = {{QStringLiteral("style"), QStringLiteral("0a1b2c3d4e5f")}, {QStringLiteral("ink"), QStringLiteral("ffee00112233")}};
    request.embeddingHashes = {{QStringLiteral("EasyNegative"), QStringLiteral("c74b4e810b03")}};
    const auto parameters = runParameters(request, QStringLiteral("a cat <lora:style:0.8> <lora:ink:1>"), 1, QSize(8, 8), std::nullopt);
    const QString text = formatGenerationParameters(parameters);
    // The quotes are what keeps the pairs inside from being read as settings. "Lora hashes" comes
    // before "TI hashes", both stand just before Version, and the files keep the order they have
    // in the request.
    EXPECT_TRUE(text.contains(QStringLiteral(
        R"(Lora hashes: "style: 0a1b2c3d4e5f, ink: ffee00112233", TI hashes: "EasyNegative: c74b4e810b03", Version: )")))
        << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("a cat <lora:style:0.8> <lora:ink:1>\n")));

    const auto read = recipeSettings(*parseGenerationParameters(text));
    EXPECT_EQ(read.loraHashes, request.loraHashes);
    EXPECT_EQ(read.embeddingHashes, request.embeddingHashes);
    EXPECT_TRUE(read.notes.isEmpty()) << read.notes.join("; ").toStdString();

    const auto without = formatGenerationParameters(runParameters(GenerationRequest{}, QStringLiteral("p"), 1, QSize(8, 8), std::nullopt));
    EXPECT_FALSE(without.contains(QStringLiteral("hashes"))) << "no key when nothing was used";

    // Other tools' values: spaces around the separators, an entry with no hash.
    const std::vector<NamedHash> parsed = parseNamedHashes(QStringLiteral(" a b:  0123456789ab ,c:d:abcdefabcdef, bare, "));
    const std::vector<NamedHash> expected{{QStringLiteral("a b"), QStringLiteral("0123456789ab")},
                                          {QStringLiteral("c:d"), QStringLiteral("abcdefabcdef")},
                                          {QStringLiteral("bare"), QString()}};
    EXPECT_EQ(parsed, expected);
}

// A recipe names files as its writer called them, while the user may have the same files under
// other names. The matching rewrites the prompts to the user's names where it can and adds a note
// where a file is missing.
TEST(RunRecipes, ARecipesLoRAsAndEmbeddingsAreMatchedWithThoseAdded)
{
    // These lists stand for what the user has added. Two of the names differ on purpose from those
    // in the recipes, so that "ink" and "bad_hands" can be matched by hash alone.
    const std::vector<NamedHash> loras{{QStringLiteral("style"), QStringLiteral("0a1b2c3d4e5f")},
                                       {QStringLiteral("my-ink"), QStringLiteral("ffee00112233")}};
    const std::vector<NamedHash> embeddings{{QStringLiteral("EasyNegative"), QStringLiteral("c74b4e810b03")},
                                            {QStringLiteral("badhands_v2"), QStringLiteral("123412341234")}};
    struct Case {
        const char* recipe;
        const char* prompt;
        const char* negativePrompt;
        std::vector<const char*> notes;  // each said, in this order
        const char* why;
    };
    // In the second case "ink" is not among the added names, but its hash equals that of "my-ink"
    // apart from upper case, so both tags are renamed, with or without a weight. In the third,
    // "ffee001122" is the start of "ffee00112233". In the seventh, "Bad_Hands" is replaced in
    // spite of its capitals, while "bad_hands_x" stays because the name is just a part of that
    // word.
    const std::vector<Case> cases = {
        {"a cat <lora:style:0.8>\nNegative prompt: easynegative\nSteps: 20, Seed: 1, Lora hashes: \"style: 0a1b2c3d4e5f\", TI hashes: "
         "\"EasyNegative: c74b4e810b03\"",
         "a cat <lora:style:0.8>", "easynegative", {}, "added under the same names (embeddings in any case)"},
        {"a cat <lora:ink:0.5>, <lora:ink>\nSteps: 20, Seed: 1, Lora hashes: \"ink: FFEE00112233\"", "a cat <lora:my-ink:0.5>, <lora:my-ink>",
         "", {}, "a LoRA added under another name is found by its hash and every tag renamed"},
        {"a cat <lora:ink:0.5>\nSteps: 20, Seed: 1, Lora hashes: \"ink: ffee001122\"", "a cat <lora:my-ink:0.5>", "", {},
         "a 10-digit hash of older tools matches the start of ours"},
        {"a cat <lora:gone:1>\nSteps: 20, Seed: 1, Lora hashes: \"gone: 999999999999\"", "a cat <lora:gone:1>", "",
         {"The LoRA \"gone\" (999999999999) is not added"}, "a LoRA not added is said and its tag kept"},
        {"a cat <lora:untracked:1>\nSteps: 20, Seed: 1, CFG scale: 7", "a cat <lora:untracked:1>", "", {"The LoRA \"untracked\" is not added"},
         "a tag without hashes is matched by name alone"},
        {"a cat\nSteps: 20, Seed: 1, Lora hashes: \"style: 0a1b2c3d4e5f, Style: 0a1b2c3d4e5f\"", "a cat", "", {},
         "a name in other case is still the same file by its hash"},
        {"bad_hands, a cat\nNegative prompt: (Bad_Hands:1.2), bad_hands_x\nSteps: 20, Seed: 1, TI hashes: \"bad_hands: 123412341234\"",
         "badhands_v2, a cat", "(badhands_v2:1.2), bad_hands_x", {},
         "an embedding added under another name is renamed as a whole word in both prompts"},
        {"a cat\nNegative prompt: verybad\nSteps: 20, Seed: 1, TI hashes: \"verybad: 777777777777\"", "a cat", "verybad",
         {"The embedding \"verybad\" (777777777777) is not added"}, "an embedding not added is said"},
    };
    for (const auto& c : cases) {
        // Not const, because the matching changes the prompts and the notes of this recipe in
        // place.
        auto recipe = recipeSettings(*parseGenerationParameters(QString::fromUtf8(c.recipe)));
        matchInstalledFiles(recipe, loras, embeddings);
        EXPECT_EQ(recipe.prompt, QString::fromUtf8(c.prompt)) << c.why;
        EXPECT_EQ(recipe.negativePrompt, QString::fromUtf8(c.negativePrompt)) << c.why;
        // This has to be an ASSERT: the loop below uses the expected count as its index into the
        // notes, and a shorter list would be read past its end.
        ASSERT_EQ(recipe.notes.size(), qsizetype(c.notes.size())) << c.why << ": " << recipe.notes.join("; ").toStdString();
        // Compares the beginning of each note, which leaves room for further advice after the part
        // that names the file.
        for (std::size_t i = 0; i < c.notes.size(); ++i)
            EXPECT_TRUE(recipe.notes[qsizetype(i)].startsWith(QString::fromUtf8(c.notes[i])))
                << c.why << ": " << recipe.notes[qsizetype(i)].toStdString();
    }
}

// Upscaling works on the recipe as text. Size changes in place so that the other settings keep
// their order, and the upscaler is added once, however often the image is upscaled. An empty
// recipe stays empty.
TEST(RunRecipes, AnUpscaledImageKeepsItsSourcesRecipeAtItsNewSize)
{
    struct Case {
        const char* source;
        const char* upscaled;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"a cat\nNegative prompt: dog\nSteps: 20, Seed: 1, Size: 512x768, Version: Kavro 1",
         "a cat\nNegative prompt: dog\nSteps: 20, Seed: 1, Size: 1365x2048, Version: Kavro 1, Postprocess upscaler: Real-ESRGAN",
         "the size replaced in place, the upscaler added"},
        {"a cat\nSteps: 20, Seed: 1, Size: 512x768, Postprocess upscaler: Real-ESRGAN",
         "a cat\nSteps: 20, Seed: 1, Size: 1365x2048, Postprocess upscaler: Real-ESRGAN", "upscaled again: one upscaler key"},
        {"", "", "no recipe: none made up"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upscaledRecipe(QString::fromUtf8(c.source), QSize(1365, 2048), QStringLiteral("Real-ESRGAN")),
                  QString::fromUtf8(c.upscaled))
            << c.why;

    // Read back, the size is not one to make images at, so it is neither applied nor said.
    const auto read = recipeSettings(*parseGenerationParameters(QString::fromUtf8(cases[0].upscaled)));
    EXPECT_FALSE(read.size);
    EXPECT_TRUE(read.notes.isEmpty()) << read.notes.join("; ").toStdString();
    EXPECT_EQ(read.steps, 20);
}

}  // namespace


// A two-pass run writes the first pass's size and the second pass's keys as other tools do, and a
// recipe naming them, by factor or by size, with any upscaler, reads back into the same settings.
TEST(RunRecipes, AHiresFixIsWrittenAndReadWithItsKeys)
{
    // The same request is written and read back, so the keys of the second pass must hold all that
    // its settings contain.
    GenerationRequest request;
    request.stepCount = 20;
    // The values are the factor, the target size, the steps, the strength and the upscaler. The
    // target size is empty here, so the factor decides and "Hires upscale" is written rather than
    // "Hires resize".
    request.hires = HiresSettings{2.0, std::nullopt, 10, 0.45, QStringLiteral("Latent")};
    // The size handed over is that of the first pass. Recording the enlarged size instead would
    // make a replay enlarge it a second time.
    const QString text = formatGenerationParameters(runParameters(request, QStringLiteral("p"), 5, QSize(512, 768), std::nullopt));
    EXPECT_TRUE(text.contains(QStringLiteral(
        "Size: 512x768, Denoising strength: 0.45, Hires upscale: 2, Hires steps: 10, Hires upscaler: Latent")))
        << text.toStdString();
    const auto read = recipeSettings(*parseGenerationParameters(text));
    EXPECT_EQ(read.size, QSize(512, 768));
    EXPECT_EQ(read.hires, request.hires);
    // One key, "Denoising strength", serves two purposes. With hires keys present it goes to the
    // second pass; also setting it as the image-to-image strength would apply it twice.
    EXPECT_FALSE(read.strength) << "the strength is the second pass's";
    EXPECT_TRUE(read.notes.isEmpty()) << read.notes.join("; ").toStdString();

    struct Case {
        QString recipe;
        std::optional<HiresSettings> hires;
        int notes;
        const char* why;
    };
    // What a recipe leaves out takes the defaults: factor 2, 0 steps, strength 0.7 and the
    // "Latent" upscaler. A resize of 0x0 counts as none, so in the fifth case the factor applies.
    // In the last one both values are unreadable, which leaves the plain defaults and two notes.
    // Several lines have no Steps: on the last line three pairs are enough for the parser.
    const Case cases[] = {
        {QStringLiteral("p\nSteps: 20, Size: 512x768, Denoising strength: 0.45"), std::nullopt, 0, "no hires keys: one pass"},
        {QStringLiteral("p\nSize: 512x768, Hires resize: 1024x1536, Hires steps: 0, Hires upscaler: R-ESRGAN 4x+ Anime6B, "
                        "Denoising strength: 0.3"),
         HiresSettings{2.0, QSize(1024, 1536), 0, 0.3, QStringLiteral("R-ESRGAN 4x+ Anime6B")}, 0, "by size, a bundled upscaler"},
        {QStringLiteral("p\nSize: 512x512, Hires upscale: 1.5, Hires upscaler: Latent (nearest-exact)"),
         HiresSettings{1.5, std::nullopt, 0, 0.7, QStringLiteral("Latent (nearest-exact)")}, 0, "defaults for what is left out"},
        {QStringLiteral("p\nSize: 600x800, Hires resize: 1024x0, Hires upscaler: Latent"),
         HiresSettings{2.0, QSize(1024, 0), 0, 0.7, QStringLiteral("Latent")}, 0, "one side given: the other follows"},
        {QStringLiteral("p\nSize: 512x512, Hires upscale: 2, Hires resize: 0x0, Hires upscaler: 4x-UltraSharp"),
         HiresSettings{2.0, std::nullopt, 0, 0.7, QStringLiteral("Latent")}, 1, "an upscaler Kavro lacks: Latent, said"},
        {QStringLiteral("p\nSize: 512x512, Hires upscale: lots, Hires steps: -3"), HiresSettings{}, 2, "unreadable values, said"},
    };
    for (const auto& c : cases) {
        const auto settings = recipeSettings(*parseGenerationParameters(c.recipe));
        EXPECT_EQ(settings.hires, c.hires) << c.why;
        EXPECT_EQ(settings.notes.size(), c.notes) << c.why << ": " << settings.notes.join("; ").toStdString();
    }

    // An upscaler the user added under that name replays with it; another one still gives Latent, said.
    const auto added = [](const QString& name) { return name.compare(QStringLiteral("4x-UltraSharp"), Qt::CaseInsensitive) == 0; };
    // The extra spaces around the name are deliberate: they must be gone before the name is looked
    // up and stored.
    const auto withAdded = recipeSettings(*parseGenerationParameters(QStringLiteral("p\nSize: 512x512, Hires upscale: 2, Hires upscaler:  4x-UltraSharp ")), added);
    ASSERT_TRUE(withAdded.hires);
    EXPECT_EQ(withAdded.hires->upscaler, QStringLiteral("4x-UltraSharp"));
    EXPECT_TRUE(withAdded.notes.isEmpty()) << withAdded.notes.join("; ").toStdString();
    // The same function is passed, but it does not know this name, so having one added upscaler
    // does not make others acceptable.
    const auto without = recipeSettings(*parseGenerationParameters(QStringLiteral("p\nSize: 512x512, Hires upscale: 2, Hires upscaler: 4x_NMKD-Siax")), added);
    ASSERT_TRUE(without.hires);
    EXPECT_EQ(without.hires->upscaler, QStringLiteral("Latent"));
    EXPECT_EQ(without.notes, QStringList{QStringLiteral("The hires upscaler \"4x_NMKD-Siax\" is not one Kavro has; Latent enlarges instead")});
}

// The web UI's second-pass size: int(side x upscale), or the resize (a side of 0 following the
// aspect, hr_resize_x * height // width), each computed side down to whole latent cells.
TEST(RunRecipes, TheHiresFixsSizeIsTheWebUIsOnWholeLatentCells)
{
    struct Case {
        QSize first;
        double upscale;
        std::optional<QSize> resize;
        QSize expected;
        const char* why;
    };
    // The side is cut to a whole number first and then lowered to a multiple of 8. 512 x 1.3 =
    // 665.6 becomes 665 and then 83 x 8 = 664; 600 x 1.5 = 900 becomes 112 x 8 = 896. With a
    // resize of 1024x0 the missing side is 1024 x 800 / 600 = 1365 and then 170 x 8 = 1360. Where
    // a resize is given, the factor of 2.0 beside it has no effect.
    const Case cases[] = {
        {{512, 768}, 2.0, std::nullopt, {1024, 1536}, "twice"},
        {{512, 512}, 1.3, std::nullopt, {664, 664}, "int(665.6) = 665, 664: not rounded to 64 (640)"},
        {{600, 800}, 1.5, std::nullopt, {896, 1200}, "int(900) = 900, whole cells 896"},
        {{512, 512}, 1.25, std::nullopt, {640, 640}, "640"},
        {{512, 768}, 2.0, QSize(800, 1200), {800, 1200}, "a resize as given"},
        {{512, 768}, 2.0, QSize(1024, 1024), {1024, 1024}, "a resize of another aspect as given"},
        {{600, 800}, 2.0, QSize(1024, 0), {1024, 1360}, "1024 x 800 // 600 = 1365, 1360"},
        {{600, 800}, 2.0, QSize(0, 1024), {768, 1024}, "1024 x 600 // 800 = 768"},
    };
    for (const auto& c : cases) {
        // The steps, strength and upscaler keep their defaults, since the target size depends on
        // the first size, the factor and the resize.
        HiresSettings hires;
        hires.upscale = c.upscale;
        hires.resize = c.resize;
        EXPECT_EQ(hiresTargetSize(c.first, hires), c.expected) << c.why;
    }
    // The bare name "Latent" means bilinear, and names match in any case of letters. A name
    // outside the known set gives an empty result, not a nearest guess, so the caller can fall
    // back and say so.
    EXPECT_EQ(latentUpscaleNamed(QStringLiteral("Latent")), StableDiffusion::LatentUpscale::bilinear);
    EXPECT_EQ(latentUpscaleNamed(QStringLiteral("latent (nearest)")), StableDiffusion::LatentUpscale::nearest);
    EXPECT_FALSE(latentUpscaleNamed(QStringLiteral("Latent (bicubic)")));
    // The two bundled names share their beginning, so they have to be compared in full: matching
    // by the start alone would take the Anime6B name for the general model.
    EXPECT_EQ(bundledUpscalerNamed(QStringLiteral("R-ESRGAN 4x+")), UpscalerModel::general);
    EXPECT_EQ(bundledUpscalerNamed(QStringLiteral("R-ESRGAN 4x+ Anime6B")), UpscalerModel::anime);
    EXPECT_FALSE(bundledUpscalerNamed(QStringLiteral("Lanczos")));
}

// The web UI's image-to-image (without "fix steps") runs int(min(strength, 0.999) x steps) + 1 of
// its steps; its recipe's strength becomes the one that runs those here, and that is said. Kavro's
// own recipes, and those of tools that do not say they are the web UI, keep theirs.
TEST(RunRecipes, AWebUIImageToImageStrengthRunsTheWebUIsSteps)
{
    struct Case {
        const char* line;
        double strength;
        bool noted;
        const char* why;
    };
    // For 0.75 and 20 steps the web UI runs int(15) + 1 = 16, and 16 / 20 gives 0.8; for 0.5 it
    // runs 10 + 1 = 11, which gives 0.55. The Version entry decides whether this applies, and
    // Forge's "f2.0.1v1.10.1" counts as the web UI as well. The last two rows keep 0.75 and get no
    // note.
    const std::vector<Case> cases = {
        {"Steps: 20, Seed: 1, Denoising strength: 0.75, Version: v1.10.1", 0.8, true, "16 of 20 steps, not 15"},
        {"Steps: 20, Seed: 1, Denoising strength: 0.5, Version: f2.0.1v1.10.1", 0.55, true, "Forge: 11 of 20"},
        {"Steps: 20, Seed: 1, Denoising strength: 0.75, Version: Kavro 1.0", 0.75, false, "our own recipe"},
        {"Steps: 20, Seed: 1, Denoising strength: 0.75", 0.75, false, "no tool named"},
    };
    for (const auto& c : cases) {
        const auto read = recipeSettings(*parseGenerationParameters(QStringLiteral("a cat\n") + QString::fromLatin1(c.line)));
        ASSERT_TRUE(read.strength) << c.why;
        // The adjusted strength comes from a calculation, so it is compared with a small tolerance
        // and not for exact equality.
        EXPECT_NEAR(*read.strength, c.strength, 1e-6) << c.why;
        EXPECT_EQ(read.notes.size(), c.noted ? 1 : 0) << c.why << ": " << read.notes.join("; ").toStdString();
    }
}
