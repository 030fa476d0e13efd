/*
 * Turns a list of images into one endlessly looping GIF in memory. The frames are first flattened
 * onto the background and their colours counted together, so that a single palette serves the
 * whole animation. Then giflib writes the pixels as palette indexes and passes its output to a
 * callback that appends to the result. After a failed write the remaining ones are skipped, the
 * library's objects are still released, and the caller gets an empty array.
 */
#include "GifWriter.h"

#include <QHash>
#include <QPainter>

#include <gif_lib.h>

#include <algorithm>
#include <vector>

namespace {

// Called by giflib with finished bytes. UserData is the array given to EGifOpen, and returning the
// full length reports that everything was written.
int appendToArray(GifFileType* gif, const GifByteType* data, int length)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
    return length;
}

// The square root is left out because distances are only compared. The largest value, 3 * 255 *
// 255 = 195075, fits an int.
int distance(QRgb a, QRgb b)
{
    const int dr = qRed(a) - qRed(b), dg = qGreen(a) - qGreen(b), db = qBlue(a) - qBlue(b);
    return dr * dr + dg * dg + db * db;
}

} // namespace

QByteArray writeGifAnimation(const QList<QImage>& frames, int delayMs, const QColor& background)
{
    if (frames.isEmpty())
        return QByteArray();
    // The first frame sets the canvas: larger frames are cut off, smaller ones leave background at
    // the right and bottom.
    const QSize size = frames.first().size();
    std::vector<QImage> flat;
    QHash<QRgb, int> counts;
    for (const QImage& frame : frames)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(background);
        // Pixel for pixel: a frame drawn at twice the density would otherwise
        // be put in at its logical size, a quarter of the canvas.
        QImage pixels = frame;
        pixels.setDevicePixelRatio(1);
        QPainter p(&image);
        p.drawImage(0, 0, pixels);
        p.end();
        for (int y = 0; y < size.height(); ++y)
        {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            // The alpha byte is forced to full so that equal colours share one key; the lookup
            // during writing does the same.
            for (int x = 0; x < size.width(); ++x)
                ++counts[line[x] | 0xFF000000u];
        }
        flat.push_back(image);
    }
    // The most frequent colours form the palette; every pixel takes the nearest.
    std::vector<std::pair<int, QRgb>> byCount;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        byCount.push_back({it.value(), it.key()});
    // Equal counts are ordered by colour value. The order of a QHash is not fixed, so without this
    // the same frames could give different files.
    std::sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // A GIF colour table holds at most 256 entries. Cutting after the sort drops the rarest
    // colours.
    if (byCount.size() > 256)
        byCount.resize(256);
    std::vector<QRgb> palette;
    for (const auto& entry : byCount)
        palette.push_back(entry.second);
    // The table size has to be a power of two, at least 2: five colours take a table of 8.
    int paletteSize = 2;
    while (paletteSize < static_cast<int>(palette.size()))
        paletteSize *= 2;
    // Remembers the match of each colour, so the palette is searched once per colour and not once
    // per pixel.
    QHash<QRgb, int> nearest;
    const auto indexOf = [&](QRgb c) {
        auto it = nearest.constFind(c);
        if (it != nearest.constEnd())
            return it.value();
        int best = 0;
        // Only a strictly smaller distance wins, so a tie goes to the more frequent colour.
        for (int i = 1; i < static_cast<int>(palette.size()); ++i)
            if (distance(c, palette[i]) < distance(c, palette[best]))
                best = i;
        nearest.insert(c, best);
        return best;
    };

    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendToArray, &error);
    if (!gif)
        return QByteArray();
    ColorMapObject* map = GifMakeMapObject(paletteSize, nullptr);
    for (int i = 0; i < paletteSize; ++i)
    {
        // Entries past the real colours are filled with black; no pixel refers to them.
        const QRgb c = i < static_cast<int>(palette.size()) ? palette[i] : 0;
        map->Colors[i] = GifColorType{static_cast<GifByteType>(qRed(c)), static_cast<GifByteType>(qGreen(c)),
                                      static_cast<GifByteType>(qBlue(c))};
    }
    // Selects the 89a format, which the loop and delay extensions need. It has to come before the
    // screen description, which writes the header.
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, size.width(), size.height(), 8, 0, map) == GIF_OK;
    // Loop for ever (the application extension "NETSCAPE2.0", count 0).
    const GifByteType loop[] = {1, 0, 0};
    // The three data bytes are the block number 1 and the loop count as two bytes, low byte first.
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK
         && EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK
         && EGifPutExtensionBlock(gif, 3, loop) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
    std::vector<GifPixelType> line(static_cast<size_t>(size.width()));
    for (const QImage& image : flat)
    {
        GraphicsControlBlock gcb{};
        // Every frame covers the whole canvas, so the one before can simply stay in place.
        gcb.DisposalMode = DISPOSE_DO_NOT;
        // GIF counts delays in hundredths of a second: 100 ms become 10, and 45 ms are cut to 4.
        gcb.DelayTime = delayMs / 10;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK
             && EGifPutImageDesc(gif, 0, 0, size.width(), size.height(), false, nullptr) == GIF_OK;
        for (int y = 0; ok && y < size.height(); ++y)
        {
            const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < size.width(); ++x)
                line[static_cast<size_t>(x)] = static_cast<GifPixelType>(indexOf(src[x] | 0xFF000000u));
            ok = EGifPutLine(gif, line.data(), size.width()) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    // Closing writes the end mark of the file and frees gif, so it runs even after a failure and
    // before out is returned.
    if (EGifCloseFile(gif, &error) != GIF_OK)
        ok = false;
    return ok ? out : QByteArray();
}
