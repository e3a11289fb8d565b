#include "core/recipes/PngTextChunks.h"

#include <QBuffer>
#include <QImageWriter>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace Kavro {
namespace {

constexpr std::array<char, 8> signature{'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};

bool isPng(const QByteArray& bytes)
{
    return bytes.size() >= 8 + 25 && std::equal(signature.begin(), signature.end(), bytes.constData());
}

std::uint32_t readBigEndian(const char* at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
}

void appendBigEndian(QByteArray& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xff));
}

QByteArray chunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray out;
    appendBigEndian(out, std::uint32_t(data.size()));
    const QByteArray typed = type + data;
    out.append(typed);
    appendBigEndian(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
    return out;
}

bool isLatin1(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xff)
            return false;
    return true;
}

// Inflates at most `budget` bytes, counting in `produced` what it made; none for damaged data or
// more text than that.
std::optional<QByteArray> inflated(const QByteArray& compressed, qint64 budget, qint64& produced)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    QByteArray out;
    std::array<char, 16384> buffer{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = uInt(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            break;
        out.append(buffer.data(), qsizetype(buffer.size() - stream.avail_out));
        if (out.size() > budget)
            status = Z_MEM_ERROR;
    }
    inflateEnd(&stream);
    produced += out.size();
    if (status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// One text chunk's text after its keyword (`data` starts just past the keyword's NUL); none
// when it is damaged or inflates to more than `budget` bytes, which `produced` counts.
std::optional<QString> textOf(const QByteArray& type, const QByteArray& data, qint64 budget, qint64& produced)
{
    if (type == "tEXt")
        return QString::fromLatin1(data);
    if (type == "zTXt") {
        if (data.isEmpty() || data.at(0) != 0)
            return std::nullopt;
        const auto text = inflated(data.mid(1), budget, produced);
        if (!text)
            return std::nullopt;
        return QString::fromLatin1(*text);
    }
    // iTXt: compression flag and method, language tag, translated keyword, text.
    if (data.size() < 2)
        return std::nullopt;
    const bool compressed = data.at(0) != 0;
    const qsizetype languageEnd = data.indexOf('\0', 2);
    if (languageEnd < 0)
        return std::nullopt;
    const qsizetype translatedEnd = data.indexOf('\0', languageEnd + 1);
    if (translatedEnd < 0)
        return std::nullopt;
    QByteArray text = data.mid(translatedEnd + 1);
    if (compressed) {
        const auto plain = inflated(text, budget, produced);
        if (!plain)
            return std::nullopt;
        text = *plain;
    }
    return QString::fromUtf8(text);
}

bool isOpaque(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(row[x]) != 255)
                return false;
    }
    return true;
}

}  // namespace

std::optional<QByteArray> withPngTextChunk(const QByteArray& png, const QString& key, const QString& text)
{
    if (!isPng(png) || key.isEmpty() || key.size() > 79 || !isLatin1(key))
        return std::nullopt;
    for (const QChar c : key)
        if (c.unicode() < 0x20 || (c.unicode() > 0x7e && c.unicode() < 0xa1))
            return std::nullopt;
    // The header chunk is always first and 13 bytes long.
    if (png.mid(12, 4) != "IHDR" || readBigEndian(png.constData() + 8) != 13)
        return std::nullopt;
    QByteArray data = key.toLatin1();
    data.append('\0');
    QByteArray type;
    if (isLatin1(text)) {
        type = "tEXt";
        data.append(text.toLatin1());
    } else {
        type = "iTXt";
        data.append('\0');  // not compressed
        data.append('\0');  // compression method
        data.append('\0');  // no language tag
        data.append('\0');  // no translated keyword
        data.append(text.toUtf8());
    }
    constexpr qsizetype afterHeader = 8 + 4 + 4 + 13 + 4;
    QByteArray out = png.left(afterHeader);
    out.append(chunk(type, data));
    out.append(png.mid(afterHeader));
    return out;
}

std::map<QString, QString> pngTextChunks(QIODevice& device, const QStringList& keys)
{
    std::map<QString, QString> texts;
    if (device.read(8) != QByteArray(signature.data(), qsizetype(signature.size())))
        return texts;
    // Stored and inflated text together; what is over is skipped unread.
    qint64 budget = maximumPngText;
    while (true) {
        const QByteArray header = device.read(8);
        if (header.size() != 8)
            break;
        const qint64 length = readBigEndian(header.constData());
        const QByteArray type = header.mid(4);
        if (type == "IEND")
            break;
        qint64 unread = length + 4;  // the data and its CRC
        if ((type == "tEXt" || type == "zTXt" || type == "iTXt") && length <= budget) {
            // The keyword first: a chunk under a key not asked for, or one already read, is
            // passed over.
            const QByteArray head = device.peek(std::min<qint64>(length, 80));
            const qsizetype nul = head.indexOf('\0');
            const QString key = nul >= 1 ? QString::fromLatin1(head.left(nul)) : QString();
            if (!key.isEmpty() && (keys.isEmpty() || keys.contains(key)) && !texts.count(key)) {
                const QByteArray data = device.read(length);
                if (data.size() != length)
                    break;
                unread = 4;
                budget -= length;
                qint64 produced = 0;
                auto text = textOf(type, data.mid(nul + 1), budget, produced);
                budget -= produced;
                if (text)
                    texts.emplace(key, std::move(*text));
            }
        }
        if (device.skip(unread) != unread)
            break;
    }
    return texts;
}

std::map<QString, QString> pngTextChunks(const QByteArray& png, const QStringList& keys)
{
    QBuffer buffer;
    buffer.setData(png);
    if (!isPng(png) || !buffer.open(QIODevice::ReadOnly))
        return {};
    return pngTextChunks(buffer, keys);
}

std::optional<QByteArray> pngDataWithText(const QImage& image, const QString& key)
{
    if (image.isNull())
        return std::nullopt;
    QImage source = image;
    if (source.hasAlphaChannel() && isOpaque(source))
        source = source.convertToFormat(QImage::Format_RGB888);
    // A view of the pixels alone: Qt would write the image's texts itself, newlines lost.
    QImage pixels(source.constBits(), source.width(), source.height(), source.bytesPerLine(), source.format());
    pixels.setColorTable(source.colorTable());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(pixels))
        return std::nullopt;
    const QString text = image.text(key);
    if (text.isEmpty())
        return png;
    return withPngTextChunk(png, key, text);
}

}  // namespace Kavro
