// skinmaker: draws the program's default skin from a description and packs it.
//
//   skinmaker <description.json> <output folder> [--preview <folder>]
//
// The description names a palette, button looks and every resource of every
// archive (its id, table, size and how it is drawn); SVG glyphs beside it give
// the icons their shapes. Every image of the archives is drawn twice: as "id"
// and, at twice the density, as "id@2x" (the resource manager pairs them; an
// animation only once). The output folder receives the archives
// ("skins/VemvoxSkin.dir", "appres/appres.dir", "style/vemvoxstyle.dir") and the
// emoticons ("emoticons/emoticon.xml" with its images). --preview also writes
// every image as a PNG, for looking at. The program's icon goes to
// "icons/hicolor/<n>x<n>/apps/<name>.png" at every size the description lists,
// and as "icons/hicolor/scalable/apps/<name>.svg".

#include "GifWriter.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/QZlibDir.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QXmlStreamWriter>

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace {

// Carries a message meant for the user. The draw functions throw it, buildArchive catches it to
// put the resource's id in front, and main prints it and ends with exit code 1. Other exception
// types pass through both handlers.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Colour names from the description, read by color(). Main fills this and the next two variables
// before anything is drawn. The lookup is made once, so an entry must hold a colour QColor can
// parse, not the name of another entry.
QJsonObject gPalette;
// Button looks by name, read by buttonFrame. A look holds one object per state plus the fields all
// its states share: radius, outside, inset and glyphSize.
QJsonObject gLooks;
QString gGlyphDir;
// The SVG text of each glyph as read from disk, before colouring, so that one entry serves every
// colour and both densities.
std::map<QString, QByteArray> gGlyphCache;
// The density the images are drawn for: 1, or 2 for the "@2x" set. Every
// drawing below is in the images' own (1x) coordinates; the canvas scales.
int gScale = 1;

// An empty image of `size` (1x pixels) at the density being drawn.
QImage canvasOf(const QSize& size)
{
    // The pixel count grows with the density while the pixel ratio keeps the painter in 1x units:
    // a 16 by 16 canvas at scale 2 has 32 by 32 pixels but is still drawn on as 16 by 16. QImage
    // leaves new pixels uninitialised, so callers must fill the canvas before drawing.
    QImage image(size * gScale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(gScale);
    return image;
}

// Turns a description value into a colour. An absent or null value gives the fallback, or an
// invalid QColor when the caller passes none. Only a value that is present but cannot be resolved
// throws.
QColor color(const QJsonValue& value, const QColor& fallback = QColor())
{
    if (value.isUndefined() || value.isNull())
        return fallback;
    QString name = value.toString();
    if (name == QLatin1String("none"))
        return QColor(Qt::transparent);
    // "name/alpha" takes a palette colour with an opacity of 0-255.
    int alpha = -1;
    // For example, "red/90" becomes the name "red" with an opacity of 90. The part after the slash
    // is read with toInt, so text that is not a number counts as 0, fully transparent.
    if (const int slash = name.indexOf(QLatin1Char('/')); slash > 0)
    {
        alpha = name.mid(slash + 1).toInt();
        name = name.left(slash);
    }
    // The palette is asked before Qt's own colour names, so a palette entry called "red" overrides
    // the built-in red. Names it lacks go on to QColor, which also accepts forms such as
    // "#336699".
    if (gPalette.contains(name))
        name = gPalette.value(name).toString();
    QColor c = QColor::fromString(name);
    if (!c.isValid())
        throw Failure(("unknown colour " + value.toString()).toStdString());
    // The explicit opacity replaces whatever opacity the palette colour had; the two are not
    // multiplied.
    if (alpha >= 0)
        c.setAlpha(alpha);
    return c;
}

QSize sizeOf(const QJsonValue& value)
{
    // An absent value gives an empty array and so throws, which makes sizes mandatory wherever
    // this is called. An element that is not a whole number reads as 0.
    const QJsonArray a = value.toArray();
    if (a.size() != 2)
        throw Failure("a size is [width, height]");
    return QSize(a.at(0).toInt(), a.at(1).toInt());
}

QRectF rectOf(const QJsonValue& value, const QSizeF& whole)
{
    // Without a rectangle the whole area is meant, so a box with no "rect" covers its entire
    // canvas.
    if (value.isUndefined())
        return QRectF(QPointF(0, 0), whole);
    const QJsonArray a = value.toArray();
    if (a.size() != 4)
        throw Failure("a rectangle is [x, y, width, height]");
    // Negative x or y count from the right or bottom edge.
    qreal x = a.at(0).toDouble(), y = a.at(1).toDouble();
    // Width and height are taken as they stand; only the position has the counting from the far
    // edge. On a canvas 100 wide, [-20, 0, 20, 10] starts at 80 and ends at the right edge.
    const qreal w = a.at(2).toDouble(), h = a.at(3).toDouble();
    if (x < 0)
        x = whole.width() + x;
    if (y < 0)
        y = whole.height() + y;
    return QRectF(x, y, w, h);
}

// Glyphs are SVG files whose shapes are painted in the colour "GLYPH".
void drawGlyph(QPainter& p, const QString& name, const QRectF& box, const QColor& c)
{
    // An empty name is allowed and draws nothing, so entries can leave the glyph out.
    if (name.isEmpty())
        return;
    auto it = gGlyphCache.find(name);
    if (it == gGlyphCache.end())
    {
        QFile file(gGlyphDir + QLatin1Char('/') + name + QStringLiteral(".svg"));
        if (!file.open(QIODevice::ReadOnly))
            throw Failure(("missing glyph " + name).toStdString());
        it = gGlyphCache.emplace(name, file.readAll()).first;
    }
    // Work on a copy, because the cached text must keep its "GLYPH" marks for the next colour.
    QByteArray svg = it->second;
    svg.replace("GLYPH", c.name(QColor::HexRgb).toLatin1());
    // The colour goes into the SVG as plain #rrggbb, which has no opacity, so a translucent colour
    // is applied through the painter instead. Opacity is set back to 1.0 at the end, so a caller's
    // own opacity would not survive this call.
    if (c.alpha() < 255)
        p.setOpacity(c.alphaF());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        throw Failure(("bad glyph " + name).toStdString());
    renderer.render(&p, box);
    p.setOpacity(1.0);
}

QFont font(qreal pixels, bool bold)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    // The size is in pixels, not points, so the text does not depend on the screen's resolution.
    // Fractions are cut off: a sublabel of 12 * 0.62 = 7.44 is drawn at 7.
    f.setPixelSize(static_cast<int>(pixels));
    f.setBold(bold);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// A rounded box: fill (or a vertical gradient fill -> fill2), a border of
// `borderWidth` pixels inside its rectangle, and an optional highlight line.
void drawBox(QPainter& p, const QRectF& r, const QJsonObject& box)
{
    if (box.isEmpty())
        return;
    // A box needs no field in particular: corners default to square, the border to one pixel wide
    // and the colours to transparent. With no "fill2" the gradient runs from the fill to itself,
    // which gives a flat fill.
    const qreal radius = box.value(QStringLiteral("radius")).toDouble(0);
    const qreal bw = box.value(QStringLiteral("borderWidth")).toDouble(1);
    const QColor border = color(box.value(QStringLiteral("border")), Qt::transparent);
    const QColor fill = color(box.value(QStringLiteral("fill")), Qt::transparent);
    const QColor fill2 = color(box.value(QStringLiteral("fill2")), fill);
    const bool horizontal = box.value(QStringLiteral("horizontal")).toBool(false);
    QRectF inner = r;
    p.setPen(Qt::NoPen);
    // The border is not stroked. The full shape is painted in the border colour and the smaller
    // inner shape is painted over it, so the border lies wholly inside r and the box never grows
    // past its rectangle.
    if (border.alpha() > 0)
    {
        QPainterPath outer;
        outer.addRoundedRect(r, radius, radius);
        p.setBrush(border);
        p.drawPath(outer);
        inner = r.adjusted(bw, bw, -bw, -bw);
    }
    QLinearGradient g(inner.topLeft(), horizontal ? inner.topRight() : inner.bottomLeft());
    g.setColorAt(0, fill);
    g.setColorAt(1, fill2);
    QPainterPath path;
    // The inner corner shrinks by the border's width so that the border is equally thick round the
    // bend: radius 6 with a border of 1 gives an inner radius of 5. A border thicker than the
    // radius gives square inner corners.
    const qreal ir = std::max<qreal>(0, radius - (border.alpha() > 0 ? bw : 0));
    path.addRoundedRect(inner, ir, ir);
    // Source mode replaces pixels instead of blending with them. It therefore also removes
    // whatever was under the inner shape before this box, such as the "outside" colour or an
    // earlier box.
    if (border.alpha() > 0 && fill.alpha() < 255)
    {
        // A see-through fill inside a border: the border must not show through.
        p.setCompositionMode(QPainter::CompositionMode_Source);
    }
    p.setBrush(g);
    p.drawPath(path);
    // Back to normal blending, for the highlight below and for whatever the caller draws next.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QColor shine = color(box.value(QStringLiteral("shine")), Qt::transparent);
    // The half pixel puts the one-pixel line exactly on the first row inside the border, and the
    // ends stop short of the rounded corners. Boxes with an inner height of 4 or less get no
    // highlight. The pen stays set afterwards; drawBox and drawText each set their own.
    if (shine.alpha() > 0 && inner.height() > 4)
    {
        p.setPen(QPen(shine, 1));
        p.drawLine(QPointF(inner.left() + ir, inner.top() + 0.5), QPointF(inner.right() - ir, inner.top() + 0.5));
    }
}

void drawText(QPainter& p, const QRectF& r, const QString& text, const QColor& c, qreal px, bool bold,
              int align = Qt::AlignCenter)
{
    if (text.isEmpty())
        return;
    p.setFont(font(px, bold));
    p.setPen(c);
    p.drawText(r, align, text);
}

// One frame of a button in one state of its look.
QImage buttonFrame(const QJsonObject& entry, const QSize& size, const QString& state)
{
    // Each state is drawn on a canvas of its own; drawButton calls this once per state and joins
    // the results. An entry whose look is missing or empty is refused here, before any drawing.
    const QJsonObject look = gLooks.value(entry.value(QStringLiteral("look")).toString()).toObject();
    if (look.isEmpty())
        throw Failure(("unknown look for " + entry.value(QStringLiteral("id")).toString()).toStdString());
    // A state the look lacks is drawn wholly as "normal". A state that is present is not merged
    // with "normal": a "hover" that gives only a fill has no border. The ink below is the one
    // exception.
    QJsonObject st = look.value(state).toObject();
    if (st.isEmpty())
        st = look.value(QStringLiteral("normal")).toObject();
    QJsonObject box = st;
    // The corner radius belongs to the look, not to the state, and overwrites any radius a state
    // gives, so the outline keeps its shape while the button changes state.
    box.insert(QStringLiteral("radius"), look.value(QStringLiteral("radius")).toDouble(0));
    QImage image = canvasOf(size);
    image.fill(color(look.value(QStringLiteral("outside")), Qt::transparent));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QJsonArray inset = look.value(QStringLiteral("inset")).toArray();
    QRectF r(QPointF(0, 0), QSizeF(size));
    // The four numbers are left, top, right and bottom. They shrink the box and the area of the
    // label, while a glyph is still centred in the full button size.
    if (inset.size() == 4)
        r = r.adjusted(inset[0].toDouble(), inset[1].toDouble(), -inset[2].toDouble(), -inset[3].toDouble());
    drawBox(p, r, box);
    // The ink comes from the state, then from the "normal" state, then black, so a state that
    // changes only its box keeps the usual ink.
    const QColor ink = color(st.value(QStringLiteral("ink")), color(look.value(QStringLiteral("normal")).toObject().value(QStringLiteral("ink")), Qt::black));
    // Moves the glyph or label right and down by the same amount while the box stays in place, as
    // for a pressed look.
    const qreal shift = st.value(QStringLiteral("shift")).toDouble(0);
    const QString glyph = entry.value(QStringLiteral("glyph")).toString();
    const QString label = entry.value(QStringLiteral("label")).toString();
    const QString sub = entry.value(QStringLiteral("sublabel")).toString();
    const qreal gs = entry.value(QStringLiteral("glyphSize")).toDouble(look.value(QStringLiteral("glyphSize")).toDouble(16));
    // A label wins over a glyph: an entry with both shows only the label.
    if (!glyph.isEmpty() && label.isEmpty())
    {
        // A glyph of 16 in a 24 by 24 button starts at (24 - 16) / 2 = 4, or at 5 with a shift of
        // 1.
        const QRectF g((size.width() - gs) / 2 + shift, (size.height() - gs) / 2 + shift, gs, gs);
        drawGlyph(p, glyph, g, ink);
    }
    else if (!label.isEmpty())
    {
        const qreal px = entry.value(QStringLiteral("labelSize")).toDouble(12);
        QRectF tr = r.translated(shift, shift);
        // Keys of a pad have their digit in the same place whether letters
        // follow or not, so the digits stand in columns.
        const bool padKey = entry.value(QStringLiteral("look")).toString() == QLatin1String("key");
        if (!sub.isEmpty() || padKey)
        {
            // Both texts are placed from the middle of the key. The digit's area runs from 14 left
            // of it to 6 right of it and so centres 4 left of the middle; the letters start 10
            // right of it. On a key 40 wide the digit centres at 16 and the letters begin at 30.
            const qreal mid = tr.left() + tr.width() / 2;
            drawText(p, QRectF(mid - 14, tr.top(), 20, tr.height()), label, ink, px, true, Qt::AlignCenter);
            if (!sub.isEmpty())
            {
                // The letters use the label's ink at an opacity of 150 out of 255, which replaces
                // the ink's own opacity, so that they stay quieter than the digit.
                QColor subInk = ink;
                subInk.setAlpha(150);
                drawText(p, tr.adjusted(tr.width() / 2 + 10, 1, 0, 0), sub, subInk, px * 0.62, false,
                         Qt::AlignLeft | Qt::AlignVCenter);
            }
        }
        else
            drawText(p, tr, label, ink, px, true);
    }
    return image;
}

// Joins the frames into one strip, in a column or a row. The list must not be empty, and all
// frames must have the size and density of the first one, since only that one is measured.
QImage stackFrames(const QList<QImage>& frames, bool vertical)
{
    // Measured in 1x units because canvasOf multiplies by the density again. At scale 2, four 20
    // by 20 frames measure 20 by 20 here and make a strip of 20 by 80 units, which is 40 by 160
    // pixels.
    const QSize one = frames.first().deviceIndependentSize().toSize();
    QImage strip = canvasOf(vertical ? QSize(one.width(), one.height() * frames.size())
                                     : QSize(one.width() * frames.size(), one.height()));
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    for (int i = 0; i < frames.size(); ++i)
        p.drawImage(vertical ? QPoint(0, one.height() * i) : QPoint(one.width() * i, 0), frames[i]);
    return strip;
}

// Draws all states of a button as one strip. The number of frames and the direction go back
// through the references, and buildArchive stores them with the resource so that the strip can be
// split again.
QImage drawButton(const QJsonObject& entry, int& count, int& orientation)
{
    const QSize size = sizeOf(entry.value(QStringLiteral("size")));
    QStringList states;
    for (const QJsonValue& v : entry.value(QStringLiteral("states")).toArray())
        states << v.toString();
    // The order of the states is the order of the frames in the strip. This is the default when
    // the entry lists none.
    if (states.isEmpty())
        states = {QStringLiteral("normal"), QStringLiteral("hover"), QStringLiteral("pressed"), QStringLiteral("disabled")};
    QList<QImage> frames;
    for (const QString& state : states)
        frames << buttonFrame(entry, size, state);
    count = frames.size();
    const bool vertical = !entry.value(QStringLiteral("sideBySide")).toBool(false);
    orientation = vertical ? 1 : 0;
    return stackFrames(frames, vertical);
}

// An icon: optional disc or rounded square behind, a glyph, an optional badge.
QImage drawIcon(const QJsonObject& entry)
{
    const QSize size = sizeOf(entry.value(QStringLiteral("size")));
    QImage image = canvasOf(size);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(QPointF(0, 0), QSizeF(size));
    // The padding applies to the disc, the tile and the glyph. The badge is placed from the full
    // size and ignores it.
    const qreal pad = entry.value(QStringLiteral("padding")).toDouble(0);
    QRectF r = all.adjusted(pad, pad, -pad, -pad);
    if (entry.contains(QStringLiteral("disc")))
    {
        p.setPen(Qt::NoPen);
        const QColor ring = color(entry.value(QStringLiteral("ring")), Qt::transparent);
        // The ring is a full disc with a disc one pixel smaller on top. The smaller rectangle
        // stays in force, so the tile and the glyph also move in by that pixel.
        if (ring.alpha() > 0)
        {
            p.setBrush(ring);
            p.drawEllipse(r);
            r = r.adjusted(1, 1, -1, -1);
        }
        p.setBrush(color(entry.value(QStringLiteral("disc"))));
        p.drawEllipse(r);
    }
    // Passing only a fill and a radius makes drawBox paint a plain rounded square, without border
    // or highlight.
    if (entry.contains(QStringLiteral("tile")))
        drawBox(p, r, QJsonObject{{QStringLiteral("fill"), entry.value(QStringLiteral("tile"))},
                                  {QStringLiteral("radius"), entry.value(QStringLiteral("tileRadius")).toDouble(3)}});
    const qreal gp = entry.value(QStringLiteral("glyphPadding")).toDouble(0);
    drawGlyph(p, entry.value(QStringLiteral("glyph")).toString(), r.adjusted(gp, gp, -gp, -gp),
              color(entry.value(QStringLiteral("color")), Qt::black));
    const QJsonObject badge = entry.value(QStringLiteral("badge")).toObject();
    if (!badge.isEmpty())
    {
        // The badge sits in the lower right corner, by default at 55% of the icon's width. On a 32
        // pixel icon that is 17.6, so it starts at 14.4 and ends at the icon's edge.
        const qreal bs = badge.value(QStringLiteral("size")).toDouble(size.width() * 0.55);
        const QRectF b(size.width() - bs, size.height() - bs, bs, bs);
        p.setPen(QPen(Qt::white, 1.2));
        p.setBrush(color(badge.value(QStringLiteral("disc"))));
        // Half of the 1.2 wide pen falls outside the ellipse, so moving in by 0.6 keeps the white
        // outline inside the badge's rectangle and inside the image.
        p.drawEllipse(b.adjusted(0.6, 0.6, -0.6, -0.6));
        p.setPen(Qt::NoPen);
        // 22% is left free on each side, so the badge's glyph fills 56% of it.
        const qreal inset = bs * 0.22;
        drawGlyph(p, badge.value(QStringLiteral("glyph")).toString(), b.adjusted(inset, inset, -inset, -inset),
                  color(badge.value(QStringLiteral("color")), Qt::white));
    }
    return image;
}

// A box on a canvas, cut to a piece: the slices of three- and nine-piece
// backgrounds all come from one drawn box, so they join seamlessly.
QImage drawBoxPiece(const QJsonObject& entry)
{
    // "canvas" is the size of the whole drawing and "size" stands in for it when the entry is not
    // a slice. All rectangles below refer to this canvas, never to the cut.
    const QSize canvas = sizeOf(entry.value(QStringLiteral("canvas")).isUndefined() ? entry.value(QStringLiteral("size"))
                                                                                      : entry.value(QStringLiteral("canvas")));
    QImage image = canvasOf(canvas);
    image.fill(color(entry.value(QStringLiteral("outside")), Qt::transparent));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(QPointF(0, 0), QSizeF(canvas));
    // The four lists are painted in a fixed order: boxes, lines, glyphs, texts. Later ones cover
    // earlier ones, and within a list the description's order decides.
    for (const QJsonValue& v : entry.value(QStringLiteral("boxes")).toArray())
    {
        const QJsonObject box = v.toObject();
        drawBox(p, rectOf(box.value(QStringLiteral("rect")), canvas), box);
    }
    for (const QJsonValue& v : entry.value(QStringLiteral("lines")).toArray())
    {
        const QJsonObject line = v.toObject();
        const QRectF r = rectOf(line.value(QStringLiteral("rect")), canvas);
        p.fillRect(r, color(line.value(QStringLiteral("color"))));
    }
    for (const QJsonValue& v : entry.value(QStringLiteral("glyphs")).toArray())
    {
        const QJsonObject g = v.toObject();
        drawGlyph(p, g.value(QStringLiteral("glyph")).toString(), rectOf(g.value(QStringLiteral("rect")), canvas),
                  color(g.value(QStringLiteral("color"))));
    }
    for (const QJsonValue& v : entry.value(QStringLiteral("texts")).toArray())
    {
        const QJsonObject t = v.toObject();
        drawText(p, rectOf(t.value(QStringLiteral("rect")), canvas), t.value(QStringLiteral("text")).toString(),
                 color(t.value(QStringLiteral("color"))), t.value(QStringLiteral("size")).toDouble(12),
                 t.value(QStringLiteral("bold")).toBool(false),
                 t.value(QStringLiteral("left")).toBool(false) ? int(Qt::AlignLeft | Qt::AlignVCenter) : int(Qt::AlignCenter));
    }
    p.end();
    if (entry.contains(QStringLiteral("cut")))
    {
        // The cut is given in 1x units, but QImage::copy counts real pixels, so it is scaled by
        // hand. A cut of [10, 0, 5, 20] at scale 2 copies 10 by 40 pixels from x = 20, and the
        // pixel ratio set below makes the piece measure 5 by 20 again.
        const QRect cut = rectOf(entry.value(QStringLiteral("cut")), canvas).toRect();
        QImage piece = image.copy(QRect(cut.topLeft() * gScale, cut.size() * gScale));
        piece.setDevicePixelRatio(gScale);
        return piece;
    }
    return image;
}

// The tab strip: six frames (normal, hover, current, disabled, background tile,
// current first tab), each `size` plus one dropped column.
QImage drawTabs(const QJsonObject& entry)
{
    const QSize tab = sizeOf(entry.value(QStringLiteral("size")));
    const int slant = entry.value(QStringLiteral("slant")).toInt(10);
    // Each frame takes the tab's width plus one column that stays transparent. With tabs 60 wide
    // the strip is 366 wide and the frames start at 0, 61, 122 and so on.
    QImage strip = canvasOf(QSize((tab.width() + 1) * 6, tab.height()));
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    const QJsonObject looks = entry.value(QStringLiteral("looks")).toObject();
    // The position in this array is the frame's number in the strip. The tests for 2, 4 and 5
    // below rely on it, so the order cannot change without them.
    const char* names[] = {"normal", "hover", "current", "disabled", "background", "first"};
    for (int i = 0; i < 6; ++i)
    {
        const QJsonObject look = looks.value(QLatin1String(names[i])).toObject();
        const qreal x0 = (tab.width() + 1) * i;
        const qreal h = tab.height();
        const QColor line = color(entry.value(QStringLiteral("line")));
        // The background is a flat tile with the line along its last row. It has no slant or
        // rounding.
        if (i == 4)
        {
            p.fillRect(QRectF(x0, 0, tab.width(), h), color(look.value(QStringLiteral("fill"))));
            p.fillRect(QRectF(x0, h - 1, tab.width(), 1), line);
            continue;
        }
        const qreal top = look.value(QStringLiteral("top")).toDouble(3);
        // The current tabs reach the full height and the others end one pixel higher. The path is
        // never closed, so the pen draws no line along the bottom and a current tab can run into
        // what lies below it.
        const qreal bottom = i == 2 || i == 5 ? h : h - 1;
        // Goes up the left side, round the corner, along the top and down the slanted right side.
        // With a width of 60 and a slant of 10, the top edge ends at 47, the bend at 52 and the
        // foot at 59.5. The half pixels centre the one-pixel outline on whole pixels.
        QPainterPath path;
        path.moveTo(x0 + 0.5, bottom);
        path.lineTo(x0 + 0.5, top + 4);
        path.quadTo(x0 + 0.5, top + 0.5, x0 + 4.5, top + 0.5);
        path.lineTo(x0 + tab.width() - slant - 3, top + 0.5);
        path.quadTo(x0 + tab.width() - slant, top + 0.5, x0 + tab.width() - slant + 2, top + 3);
        path.lineTo(x0 + tab.width() - 0.5, bottom);
        QLinearGradient g(0, top, 0, h);
        g.setColorAt(0, color(look.value(QStringLiteral("fill"))));
        g.setColorAt(1, color(look.value(QStringLiteral("fill2")), color(look.value(QStringLiteral("fill")))));
        p.setBrush(g);
        p.setPen(QPen(line, 1));
        p.drawPath(path);
        if (i == 2 || i == 5)
        {
            // A coloured line two pixels thick just under the top outline, kept to the straight
            // part between the two rounded corners.
            p.setPen(QPen(color(look.value(QStringLiteral("accent"))), 2));
            p.drawLine(QPointF(x0 + 4, top + 1.5), QPointF(x0 + tab.width() - slant - 3, top + 1.5));
        }
    }
    return strip;
}

// Window frame pieces: two frames (active, inactive) stacked vertically.
QImage drawFramePiece(const QJsonObject& entry)
{
    const QSize size = sizeOf(entry.value(QStringLiteral("size")));
    const QString part = entry.value(QStringLiteral("part")).toString();
    const int radius = entry.value(QStringLiteral("radius")).toInt(0);
    QList<QImage> frames;
    for (const char* state : {"active", "inactive"})
    {
        const QJsonObject look = entry.value(QLatin1String(state)).toObject();
        QImage image = canvasOf(size);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Draw the piece as a cut of a whole window 3x its size, so corners,
        // edges and title join.
        // Draw the piece as a cut of a whole window, so corners, edges and title
        // join: top pieces from the top, edges from the middle, bottom pieces from
        // the bottom.
        const QSize whole(200, 200);
        // These four flags turn the part's name into a position in the window. A name that matches
        // none of them leaves the origin at (0, 0), the upper left corner.
        const bool right = part == QLatin1String("rt") || part == QLatin1String("r") || part == QLatin1String("rb");
        const bool bottomRow = part == QLatin1String("lb") || part == QLatin1String("b") || part == QLatin1String("rb");
        const bool middleX = part == QLatin1String("t") || part == QLatin1String("b");
        const bool middleY = part == QLatin1String("l") || part == QLatin1String("r");
        // The origin is the piece's upper left corner within the window. A 4 by 4 piece "rb"
        // starts at (196, 196). Edge pieces start at 100, far from the corners, so that they show
        // only the plain, repeatable part of the edge.
        QPointF origin(right ? whole.width() - size.width() : middleX ? 100 : 0,
                       bottomRow ? whole.height() - size.height() : middleY ? 100 : 0);
        // Moving the painter back by the origin lets all drawing below use window coordinates;
        // what falls outside the small canvas is simply lost.
        p.translate(-origin);
        const qreal title = entry.value(QStringLiteral("title")).toDouble(28);
        const qreal edge = entry.value(QStringLiteral("edge")).toDouble(4);
        QPainterPath shape;
        // The rectangle is made taller than the window by the radius, which pushes the lower
        // rounded corners towards or below the edge. The lower half is then added as a plain
        // rectangle and the result is cut back to the window.
        shape.addRoundedRect(QRectF(0, 0, whole.width(), whole.height() + radius), radius, radius);
        // Square bottom corners: only the top ones are round.
        QPainterPath bottom;
        bottom.addRect(QRectF(0, whole.height() / 2.0, whole.width(), whole.height() / 2.0));
        shape = shape.united(bottom).intersected([&] {
            QPainterPath all;
            all.addRect(QRectF(0, 0, whole.width(), whole.height()));
            return all;
        }());
        p.setPen(Qt::NoPen);
        // The whole shape is filled with the outline colour first. The inner shape, one pixel
        // smaller all round, then covers all but a one-pixel outline.
        p.setBrush(color(look.value(QStringLiteral("outline"))));
        p.drawPath(shape);
        QLinearGradient g(0, 1, 0, title);
        g.setColorAt(0, color(look.value(QStringLiteral("title"))));
        g.setColorAt(1, color(look.value(QStringLiteral("title2")), color(look.value(QStringLiteral("title")))));
        QPainterPath inner;
        // The radius is one less than the outer one, so that the outline keeps its thickness round
        // the top corners.
        inner.addRoundedRect(QRectF(1, 1, whole.width() - 2, whole.height() + radius), radius - 1, radius - 1);
        QPainterPath innerBottom;
        innerBottom.addRect(QRectF(1, whole.height() / 2.0, whole.width() - 2, whole.height() / 2.0 - 1));
        inner = inner.united(innerBottom).intersected([&] {
            QPainterPath all;
            all.addRect(QRectF(1, 1, whole.width() - 2, whole.height() - 2));
            return all;
        }());
        p.setBrush(color(look.value(QStringLiteral("edge"))));
        p.drawPath(inner);
        // The title bar and its line are plain rectangles over the full width. The clip keeps them
        // out of the rounded corners and off the outline.
        p.setClipPath(inner);
        p.fillRect(QRectF(0, 0, whole.width(), title), g);
        p.fillRect(QRectF(0, title - 1, whole.width(), 1), color(look.value(QStringLiteral("titleLine")), Qt::transparent));
        // The inner line round the content.
        p.setClipping(false);
        const QColor inside = color(look.value(QStringLiteral("inside")), Qt::transparent);
        // Left, right and bottom lines; the title bar closes the top. With an edge of 4 and a
        // title of 28 they lie at x = 3, x = 196 and y = 196. The extra pixel in the heights makes
        // the sides meet the bottom line at the corners.
        p.fillRect(QRectF(edge - 1, title, 1, whole.height() - title - edge + 1), inside);
        p.fillRect(QRectF(whole.width() - edge, title, 1, whole.height() - title - edge + 1), inside);
        p.fillRect(QRectF(edge - 1, whole.height() - edge, whole.width() - 2 * edge + 2, 1), inside);
        frames << image;
    }
    return stackFrames(frames, true);
}

// A size grip: diagonal rows of small dots in the lower right corner.
QImage drawGrip(const QJsonObject& entry)
{
    const QSize size = sizeOf(entry.value(QStringLiteral("size")));
    QImage image = canvasOf(size);
    image.fill(color(entry.value(QStringLiteral("background")), Qt::transparent));
    QPainter p(&image);
    const QColor dot = color(entry.value(QStringLiteral("color")));
    const QColor light = color(entry.value(QStringLiteral("light")), Qt::white);
    // Draws six dots on a grid of 4 pixels. On a 16 by 16 grip the first row is the dot at (12,
    // 12), the second (8, 12) and (12, 8), the third (4, 12), (8, 8) and (12, 4).
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col <= row; ++col)
        {
            const int x = size.width() - 4 - (row - col) * 4;
            const int y = size.height() - 4 - col * 4;
            // The light square goes first and one pixel further down and right. The dot then
            // covers most of it and leaves a bright lower right rim.
            p.fillRect(x + 1, y + 1, 2, 2, light);
            p.fillRect(x, y, 2, 2, dot);
        }
    return image;
}

// The program's mark: the glyph in white on a rounded square with a diagonal
// gradient from markColor to markColor2.
void drawMark(QPainter& p, const QRectF& m, const QJsonObject& entry)
{
    // Every measure is a share of the side, so the mark has the same proportions at any size: a
    // side of 100 gives corners of 28 and a glyph of 60. Only the width is used, so m has to be
    // square. buildAppIcon repeats these shares for the SVG, and both places must change together.
    p.setPen(Qt::NoPen);
    QLinearGradient g(m.topLeft(), m.bottomRight());
    g.setColorAt(0, color(entry.value(QStringLiteral("markColor"))));
    g.setColorAt(1, color(entry.value(QStringLiteral("markColor2")), color(entry.value(QStringLiteral("markColor")))));
    p.setBrush(g);
    const qreal side = m.width();
    p.drawRoundedRect(m, side * 0.28, side * 0.28);
    drawGlyph(p, entry.value(QStringLiteral("glyph")).toString(), m.adjusted(side * 0.2, side * 0.2, -side * 0.2, -side * 0.2),
              Qt::white);
}

QImage drawWordmark(const QJsonObject& entry)
{
    const QSize size = sizeOf(entry.value(QStringLiteral("size")));
    QImage image = canvasOf(size);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const qreal h = size.height();
    // The mark fills the full height unless told otherwise. A "mark" of 0 leaves it out and lets
    // the text start at the left edge.
    const qreal mark = entry.value(QStringLiteral("mark")).toDouble(h);
    qreal x = 0;
    if (mark > 0)
    {
        drawMark(p, QRectF(0, (h - mark) / 2, mark, mark), entry);
        // The gap between mark and text is 22% of the mark's side.
        x = mark + mark * 0.22;
    }
    const QString tag = entry.value(QStringLiteral("tagline")).toString();
    // With a tagline the name keeps to the upper part, its descenders clear of
    // the tagline under it.
    const qreal nameHeight = tag.isEmpty() ? h : h * 0.66;
    const qreal px = entry.value(QStringLiteral("textSize")).toDouble(h * 0.62);
    const QString name = entry.value(QStringLiteral("text")).toString();
    const QFontMetricsF nameMetrics(font(px, true));
    // The name is only ever made smaller, and only above a tagline. At a height of 40 it has 26.4
    // to fit in and starts at 24.8 pixels; if the font were 29 high at that size, it would shrink
    // to 24.8 * 26.4 / 29, about 22.6.
    const qreal namePx = tag.isEmpty() || nameMetrics.height() <= nameHeight ? px : px * nameHeight / nameMetrics.height();
    drawText(p, QRectF(x, 0, size.width() - x, nameHeight), name, color(entry.value(QStringLiteral("color"))), namePx,
             true, Qt::AlignLeft | (tag.isEmpty() ? Qt::AlignVCenter : Qt::AlignBottom));
    // The tagline takes what is left under the name, at a fifth of the full height. It starts one
    // pixel lower and one further right than the name's area.
    if (!tag.isEmpty())
        drawText(p, QRectF(x + 1, nameHeight + 1, size.width() - x, h - nameHeight - 1), tag,
                 color(entry.value(QStringLiteral("tagColor"))), h * 0.2, false, Qt::AlignLeft | Qt::AlignTop);
    return image;
}

// Movies: a spinner of fading dots, or a bar with a moving highlight.
QList<QImage> drawMovieFrames(const QJsonObject& entry)
{
    const QSize size = sizeOf(entry.value(QStringLiteral("size")));
    const int count = entry.value(QStringLiteral("frames")).toInt(12);
    const QColor c = color(entry.value(QStringLiteral("color")));
    const QColor track = color(entry.value(QStringLiteral("track")), Qt::transparent);
    const QString style = entry.value(QStringLiteral("style")).toString();
    QList<QImage> frames;
    for (int f = 0; f < count; ++f)
    {
        QImage image = canvasOf(size);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        if (style == QLatin1String("bar"))
        {
            const QRectF r(0.5, 0.5, size.width() - 1, size.height() - 1);
            p.setBrush(track);
            p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
            const qreal w = size.width() * 0.3;
            // The highlight starts just outside the left end and would be just outside the right
            // end at f = count, which is the first frame again, so the loop has no jump. With a
            // width of 100 and 10 frames it is 30 wide and moves 13 per frame, from -30 to 87.
            const qreal x = -w + (size.width() + w) * f / count;
            p.setClipRect(r);
            QLinearGradient g(x, 0, x + w, 0);
            // The ends of the gradient keep the highlight's own colour and lose only its opacity.
            QColor clear = c;
            clear.setAlpha(0);
            g.setColorAt(0, clear);
            g.setColorAt(0.5, c);
            g.setColorAt(1, clear);
            p.setBrush(g);
            p.drawRoundedRect(QRectF(x, r.top(), w, r.height()), r.height() / 2, r.height() / 2);
        }
        else
        {
            const int dots = 12;
            const QPointF centre(size.width() / 2.0, size.height() / 2.0);
            const qreal radius = std::min(size.width(), size.height()) * 0.36;
            const qreal dot = std::min(size.width(), size.height()) * 0.075;
            for (int d = 0; d < dots; ++d)
            {
                // f * dots / count is a whole-number division that names the brightest dot, and
                // the age counts how many places d lies behind it. With 24 frames each dot leads
                // for two frames. Adding dots keeps the value from going negative before the
                // remainder is taken.
                const int age = (f * dots / count - d + dots) % dots;
                QColor dc = c;
                // The trail fades by a ninth per place: the leading dot is opaque, the third
                // behind it is at about 0.67, and from the eighth on the floor of 0.15 applies, so
                // the full circle stays visible.
                dc.setAlphaF(std::max(0.15, 1.0 - age / 9.0));
                // The quarter turn taken off puts dot 0 at the top. As y grows downwards, rising
                // numbers run clockwise.
                const qreal a = 2 * M_PI * d / dots - M_PI / 2;
                p.setBrush(dc);
                p.drawEllipse(centre + QPointF(std::cos(a) * radius, std::sin(a) * radius), dot, dot);
            }
        }
        frames << image;
    }
    return frames;
}

// Emoticon faces from a few features.
QImage drawFace(const QJsonObject& entry, int size)
{
    // The size is in real pixels and gScale plays no part here; buildEmoticons asks for the
    // doubled size itself.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // All shapes below are given on a grid of 20 by 20 units. A face of 40 pixels uses a factor of
    // 2, pen widths included.
    p.scale(size / 20.0, size / 20.0);
    // The fallback is worked out even when the entry names its own face colour. The palette
    // therefore has to define "faceFill", and likewise "faceInk" and "faceLine", or every face
    // fails.
    const QColor skin = color(entry.value(QStringLiteral("face")), color(QStringLiteral("faceFill")));
    const QColor ink = color(QStringLiteral("faceInk"));
    // The centre lies above and to the left of the middle, which gives the face a soft light from
    // that side.
    QRadialGradient g(QPointF(8, 7), 12);
    g.setColorAt(0, skin.lighter(112));
    g.setColorAt(1, skin);
    p.setPen(QPen(color(QStringLiteral("faceLine")), 1));
    p.setBrush(g);
    p.drawEllipse(QRectF(1, 1, 18, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // With no "eyes" the face gets dots; a value that matches none of the cases gets no eyes and
    // no error. Each case may leave its own pen and brush behind, which is why both are set again
    // before the mouth.
    const QString eyes = entry.value(QStringLiteral("eyes")).toString(QStringLiteral("dots"));
    QPen stroke(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (eyes == QLatin1String("dots"))
    {
        p.drawEllipse(QRectF(6, 6.5, 2.2, 3));
        p.drawEllipse(QRectF(11.8, 6.5, 2.2, 3));
    }
    else if (eyes == QLatin1String("wink"))
    {
        p.drawEllipse(QRectF(6, 6.5, 2.2, 3));
        p.setPen(stroke);
        p.drawLine(QPointF(11.5, 8.2), QPointF(14.3, 8.2));
    }
    else if (eyes == QLatin1String("happy"))
    {
        p.setPen(stroke);
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. From 0
        // over 180 degrees is the upper half, so the eyes are small arches.
        p.drawArc(QRectF(5.6, 6.8, 3, 3), 0, 180 * 16);
        p.drawArc(QRectF(11.4, 6.8, 3, 3), 0, 180 * 16);
    }
    else if (eyes == QLatin1String("wide"))
    {
        p.setBrush(Qt::white);
        p.setPen(QPen(ink, 0.8));
        p.drawEllipse(QRectF(5.2, 5.5, 3.8, 4.4));
        p.drawEllipse(QRectF(11, 5.5, 3.8, 4.4));
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QRectF(6.4, 7, 1.6, 2));
        p.drawEllipse(QRectF(12.2, 7, 1.6, 2));
    }
    else if (eyes == QLatin1String("shades"))
    {
        p.drawRoundedRect(QRectF(4.2, 6.2, 5.2, 3.4), 1.2, 1.2);
        p.drawRoundedRect(QRectF(10.6, 6.2, 5.2, 3.4), 1.2, 1.2);
        p.setPen(stroke);
        p.drawLine(QPointF(9.4, 7), QPointF(10.6, 7));
    }
    else if (eyes == QLatin1String("angry"))
    {
        p.drawEllipse(QRectF(6, 7.5, 2.2, 2.6));
        p.drawEllipse(QRectF(11.8, 7.5, 2.2, 2.6));
        p.setPen(stroke);
        // The brows drop from 5.6 at the outer ends to 6.9 near the nose, which makes the frown.
        p.drawLine(QPointF(5.2, 5.6), QPointF(8.6, 6.9));
        p.drawLine(QPointF(14.8, 5.6), QPointF(11.4, 6.9));
    }
    else if (eyes == QLatin1String("hearts"))
    {
        for (qreal x : {7.1, 12.9})
        {
            QPainterPath heart;
            // Starts at the lower tip, curves up the left side to the notch at (x, 6.6) and back
            // down the right side. The two centres, 7.1 and 12.9, lie equally far from the middle
            // of the face.
            heart.moveTo(x, 10);
            heart.cubicTo(x - 3.2, 7.6, x - 1.8, 4.8, x, 6.6);
            heart.cubicTo(x + 1.8, 4.8, x + 3.2, 7.6, x, 10);
            p.setBrush(color(QStringLiteral("red")));
            p.drawPath(heart);
        }
    }
    const QString mouth = entry.value(QStringLiteral("mouth")).toString(QStringLiteral("smile"));
    p.setBrush(Qt::NoBrush);
    p.setPen(stroke);
    // The smile runs from 200 to 340 degrees, the lower part of its ellipse, and the frown from 25
    // to 155, the upper part. As with the eyes, an unknown name draws no mouth.
    if (mouth == QLatin1String("smile"))
        p.drawArc(QRectF(5.5, 7, 9, 7.5), 200 * 16, 140 * 16);
    else if (mouth == QLatin1String("frown"))
        p.drawArc(QRectF(6, 12.6, 8, 5.5), 25 * 16, 130 * 16);
    else if (mouth == QLatin1String("flat"))
        p.drawLine(QPointF(7, 13.5), QPointF(13, 13.5));
    else if (mouth == QLatin1String("wavy"))
    {
        QPainterPath w;
        w.moveTo(6, 13.8);
        w.cubicTo(7.5, 12.2, 8.5, 15.2, 10, 13.8);
        w.cubicTo(11.5, 12.2, 12.5, 15.2, 14, 13.8);
        p.drawPath(w);
    }
    else if (mouth == QLatin1String("open"))
    {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QRectF(8, 11.6, 4, 4.6));
    }
    else if (mouth == QLatin1String("grin") || mouth == QLatin1String("tongue"))
    {
        // Both mouths share this shape, flat on top and round below. The grin then adds a strip of
        // teeth along the top; the tongue reaches down to 16.7, past the lower lip at about 14.5.
        QPainterPath m;
        m.moveTo(5.5, 11.2);
        m.lineTo(14.5, 11.2);
        m.cubicTo(14.2, 15.6, 5.8, 15.6, 5.5, 11.2);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPath(m);
        if (mouth == QLatin1String("grin"))
        {
            p.setBrush(Qt::white);
            p.drawRect(QRectF(6.4, 11.2, 7.2, 1.4));
        }
        else
        {
            p.setBrush(color(QStringLiteral("tongue")));
            p.drawEllipse(QRectF(9, 12.3, 3.4, 4.4));
        }
    }
    else if (mouth == QLatin1String("kiss"))
    {
        p.setPen(QPen(color(QStringLiteral("red")), 1.4, Qt::SolidLine, Qt::RoundCap));
        // Two right-hand halves of an ellipse, one above the other, which together look like a
        // small "3".
        p.drawArc(QRectF(8.4, 11, 3, 2.4), -90 * 16, 180 * 16);
        p.drawArc(QRectF(8.4, 13.2, 3, 2.4), -90 * 16, 180 * 16);
    }
    // The tear and the blush are independent of eyes and mouth, and may both be set. They come
    // last so that they lie over the other features.
    if (entry.value(QStringLiteral("tear")).toBool(false))
    {
        p.setPen(Qt::NoPen);
        p.setBrush(color(QStringLiteral("tear")));
        QPainterPath t;
        t.moveTo(6.5, 9.5);
        t.cubicTo(5.3, 12, 5.3, 13.4, 6.5, 13.4);
        t.cubicTo(7.7, 13.4, 7.7, 12, 6.5, 9.5);
        p.drawPath(t);
    }
    if (entry.value(QStringLiteral("blush")).toBool(false))
    {
        p.setPen(Qt::NoPen);
        QColor b = color(QStringLiteral("red"));
        b.setAlpha(90);
        p.setBrush(b);
        p.drawEllipse(QRectF(3.4, 10.2, 3, 2));
        p.drawEllipse(QRectF(13.6, 10.2, 3, 2));
    }
    return image;
}

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG", 0)) // 0: smallest files
        throw Failure("PNG encoding failed");
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // A folder that cannot be made shows up as a failure to open the file. QSaveFile writes to a
    // temporary file and replaces the target only on commit, so a failed write leaves an existing
    // file as it was.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Failure(("cannot write " + path).toStdString());
}

// Expands "each" groups: one entry per item, the item's fields over the group's.
QList<QJsonObject> expand(const QJsonArray& resources)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : resources)
    {
        const QJsonObject group = v.toObject();
        const QJsonArray items = group.value(QStringLiteral("each")).toArray();
        // An entry without "each", or with an empty one, passes through unchanged.
        if (items.isEmpty())
        {
            out << group;
            continue;
        }
        for (const QJsonValue& item : items)
        {
            QJsonObject entry = group;
            entry.remove(QStringLiteral("each"));
            const QJsonObject fields = item.toObject();
            // The item's fields replace the group's of the same name. A group of size [16, 16]
            // with the items {id: a} and {id: b, size: [32, 32]} gives two entries, and only b is
            // 32 by 32. The order of the description is kept.
            for (auto it = fields.begin(); it != fields.end(); ++it)
                entry.insert(it.key(), it.value());
            out << entry;
        }
    }
    return out;
}

void buildArchive(const QJsonObject& archive, const QString& outDir, const QString& previewDir)
{
    // Collects every resource in memory. The archive is written only after all of them have been
    // drawn, so a failing entry leaves an archive from an earlier run in place.
    SkinXmlWriter xml;
    if (archive.contains(QStringLiteral("background")))
        xml.setBackgroundColor(color(archive.value(QStringLiteral("background"))));
    const QString file = archive.value(QStringLiteral("file")).toString();
    QStringList seen;
    for (const QJsonObject& entry : expand(archive.value(QStringLiteral("resources")).toArray()))
    {
        const QString id = entry.value(QStringLiteral("id")).toString();
        const QString kind = entry.value(QStringLiteral("kind")).toString();
        if (id.isEmpty())
            throw Failure(("a resource without id in " + file).toStdString());
        // One drawing can be entered in several tables, with the same data under the same id.
        // "types" takes precedence over the single "type".
        QStringList types;
        for (const QJsonValue& t : entry.value(QStringLiteral("types")).toArray())
            types << t.toString();
        if (types.isEmpty())
            types << entry.value(QStringLiteral("type")).toString(QStringLiteral("tIMG"));
        for (const QString& t : types)
        {
            // An id may occur in several tables but only once in each, counted within this
            // archive. The check uses the plain id, before "@2x" is added.
            const QString key = t + QLatin1Char(':') + id;
            if (seen.contains(key))
                throw Failure(("duplicate resource " + key).toStdString());
            seen << key;
        }
        // Each picture and animation at 1x, then the same drawing at twice the
        // density under "<id>@2x" (the loader pairs them).
        for (const int scale : {1, 2})
        {
            // The draw functions read the density from this global instead of a parameter, so it
            // has to be set before each drawing and put back to 1 afterwards, also on failure.
            gScale = scale;
            QByteArray data;
            // The values for a single picture. They are set anew for each density, and only the
            // button and frame kinds change them.
            int count = 1;
            int orientation = 0;
            QImage image;
            try
            {
                if (kind == QLatin1String("button"))
                    image = drawButton(entry, count, orientation);
                else if (kind == QLatin1String("icon"))
                    image = drawIcon(entry);
                else if (kind == QLatin1String("box"))
                    image = drawBoxPiece(entry);
                else if (kind == QLatin1String("tabs"))
                    image = drawTabs(entry);
                else if (kind == QLatin1String("frame"))
                {
                    image = drawFramePiece(entry);
                    count = 2;
                    orientation = 1;
                }
                else if (kind == QLatin1String("grip"))
                    image = drawGrip(entry);
                else if (kind == QLatin1String("wordmark"))
                    image = drawWordmark(entry);
                else if (kind == QLatin1String("movie"))
                {
                    // A movie brings its own encoded data, so the PNG step below is skipped for
                    // it. Its first frame is kept as the image only for the preview.
                    const QList<QImage> frames = drawMovieFrames(entry);
                    data = writeGifAnimation(frames, entry.value(QStringLiteral("delay")).toInt(80),
                                             color(entry.value(QStringLiteral("background"))));
                    if (data.isEmpty())
                        throw Failure("GIF encoding failed");
                    image = frames.first();
                }
                else
                    throw Failure(("unknown kind " + kind).toStdString());
            }
            catch (const Failure& e)
            {
                // The new message starts with the resource's id, since the draw functions mostly
                // do not know which entry they work on.
                gScale = 1;
                throw Failure(id.toStdString() + ": " + e.what());
            }
            if (data.isEmpty())
                data = png(image);
            const QString name = scale == 1 ? id : id + QStringLiteral("@2x");
            for (const QString& t : types)
                xml.addResource(name, t, data, orientation, count);
            if (!previewDir.isEmpty())
                image.save(previewDir + QLatin1Char('/') + QFileInfo(file).completeBaseName() + QLatin1Char('-') + name
                           + QStringLiteral(".png"));
        }
        gScale = 1;
    }
    // The archive holds a single member, the XML with all the resources inside it, under the name
    // given by "xml".
    QZlibDirWriter writer;
    writer.addMember(archive.value(QStringLiteral("xml")).toString().toLatin1(), xml.toXml());
    QString error;
    const QString path = outDir + QLatin1Char('/') + file;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!writer.write(path, &error))
        throw Failure(("cannot write " + path + ": " + error).toStdString());
}

// Writes two images per face and then the list that names them. The list comes last, so it is not
// written when a face fails.
void buildEmoticons(const QJsonObject& emoticons, const QString& outDir)
{
    const QString folder = outDir + QLatin1Char('/') + emoticons.value(QStringLiteral("folder")).toString(QStringLiteral("emoticons"));
    const int size = emoticons.value(QStringLiteral("size")).toInt(20);
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("emoticons"));
    for (const QJsonValue& v : emoticons.value(QStringLiteral("items")).toArray())
    {
        const QJsonObject item = v.toObject();
        const QString file = item.value(QStringLiteral("file")).toString();
        writeFile(folder + QLatin1Char('/') + file, png(drawFace(item, size)));
        // The same face drawn for screens of twice the density, named as Qt
        // looks for it ("smile@2x.png").
        const QFileInfo name(file);
        // Only the plain name goes into the XML.
        writeFile(folder + QLatin1Char('/') + name.completeBaseName() + QStringLiteral("@2x.") + name.suffix(),
                  png(drawFace(item, size * 2)));
        xml.writeStartElement(QStringLiteral("item"));
        xml.writeTextElement(QStringLiteral("filename"), file);
        xml.writeTextElement(QStringLiteral("key_mapping"), item.value(QStringLiteral("key")).toString());
        xml.writeTextElement(QStringLiteral("hint"), item.value(QStringLiteral("hint")).toString());
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    writeFile(folder + QStringLiteral("/emoticon.xml"), out);
}

// The program's icon for the desktop's icon theme: the mark at each size, with
// a margin of 1/16 as icon themes leave, and the same drawing as SVG.
void buildAppIcon(const QJsonObject& entry, const QString& outDir)
{
    // A description without an icon is fine and writes nothing. Once there is an entry, it must
    // have a name.
    if (entry.isEmpty())
        return;
    const QString name = entry.value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        throw Failure("the program icon needs a name");
    const QString theme = outDir + QStringLiteral("/icons/hicolor/");
    for (const QJsonValue& v : entry.value(QStringLiteral("sizes")).toArray())
    {
        const int size = v.toInt();
        if (size < 16 || size > 1024)
            throw Failure("program icon sizes are 16 to 1024");
        // Icon sizes are real pixels, one file for each, so the image is made directly and not
        // through canvasOf.
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // At 48 pixels the margin is 3 and the mark 42 wide.
        const qreal margin = size / 16.0;
        drawMark(p, QRectF(margin, margin, size - 2 * margin, size - 2 * margin), entry);
        p.end();
        writeFile(theme + QStringLiteral("%1x%1/apps/").arg(size) + name + QStringLiteral(".png"), png(image));
    }

    QFile glyphFile(gGlyphDir + QLatin1Char('/') + entry.value(QStringLiteral("glyph")).toString() + QStringLiteral(".svg"));
    if (!glyphFile.open(QIODevice::ReadOnly))
        throw Failure("missing glyph for the program icon");
    // Leading blanks have to go, because the text must begin with "<svg " for the check and the
    // replacement below. For the same reason a glyph that starts with an XML declaration or a
    // comment is refused here, although drawGlyph may render it.
    QByteArray glyph = glyphFile.readAll().trimmed();
    glyph.replace("GLYPH", "#FFFFFF");
    // The glyph's own <svg> element, placed in the square's inner part.
    constexpr qreal side = 224, origin = 16;
    // The same layout as the PNG icons on a square of 256: a margin of 16 and a mark of 224. The
    // glyph starts at 16 + 44.8 = 60.8 and is 134.4 wide. These attributes join the glyph's own
    // opening tag, which must not carry x, y, width or height itself, since XML allows each
    // attribute only once.
    const QByteArray place = QStringLiteral("<svg x=\"%1\" y=\"%1\" width=\"%2\" height=\"%2\" ")
                                 .arg(origin + side * 0.2)
                                 .arg(side * 0.6)
                                 .toLatin1();
    if (!glyph.startsWith("<svg "))
        throw Failure("the program icon's glyph is not an SVG element");
    glyph.replace(0, 5, place);
    // name() gives #rrggbb, the form the SVG needs; an opacity in the description's colour is not
    // carried over.
    const QString c1 = color(entry.value(QStringLiteral("markColor"))).name();
    const QString c2 = color(entry.value(QStringLiteral("markColor2")), color(entry.value(QStringLiteral("markColor")))).name();
    const QString svg = QStringLiteral(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n"
        "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
        "<stop offset=\"0\" stop-color=\"%1\"/><stop offset=\"1\" stop-color=\"%2\"/></linearGradient></defs>\n"
        "<rect x=\"%3\" y=\"%3\" width=\"%4\" height=\"%4\" rx=\"%5\" fill=\"url(#g)\"/>\n")
                            .arg(c1, c2)
                            .arg(origin)
                            .arg(side)
                            .arg(side * 0.28);
    // The glyph follows the rectangle so that it is painted on top of it, and the outer element is
    // closed only here.
    writeFile(theme + QStringLiteral("scalable/apps/") + name + QStringLiteral(".svg"),
              svg.toUtf8() + glyph + "\n</svg>\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Lets the tool run without a display, for instance during a build. It must happen before
    // QGuiApplication is created, which reads the variable, and a platform the user has chosen is
    // left alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString previewDir;
    // The option may stand anywhere among the arguments. Without a folder after it, it is not
    // removed, so the count below is wrong and the usage text appears.
    if (const int at = args.indexOf(QStringLiteral("--preview")); at >= 0 && at + 1 < args.size())
    {
        previewDir = args.at(at + 1);
        args.remove(at, 2);
        QDir().mkpath(previewDir);
    }
    if (args.size() != 2)
    {
        std::fprintf(stderr, "usage: skinmaker <description.json> <output folder> [--preview <folder>]\n");
        // Exit code 2 means wrong arguments; 1 means the work itself failed.
        return 2;
    }
    try
    {
        QFile file(args.at(0));
        if (!file.open(QIODevice::ReadOnly))
            throw Failure(("cannot read " + args.at(0)).toStdString());
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
        // Text that is not valid JSON gives a null document, so this one test refuses both broken
        // JSON and a top level that is not an object.
        if (!doc.isObject())
            throw Failure(("description: " + parseError.errorString()).toStdString());
        const QJsonObject root = doc.object();
        gPalette = root.value(QStringLiteral("palette")).toObject();
        gLooks = root.value(QStringLiteral("looks")).toObject();
        // Taken from the description's own location, so the tool can be started from any folder.
        gGlyphDir = QFileInfo(args.at(0)).absolutePath() + QStringLiteral("/glyphs");
        // The archives are finished one by one, then the emoticons and the icon. A failure stops
        // the run but leaves what was already written.
        for (const QJsonValue& archive : root.value(QStringLiteral("archives")).toArray())
            buildArchive(archive.toObject(), args.at(1), previewDir);
        buildEmoticons(root.value(QStringLiteral("emoticons")).toObject(), args.at(1));
        buildAppIcon(root.value(QStringLiteral("appIcon")).toObject(), args.at(1));
    }
    catch (const Failure& e)
    {
        std::fprintf(stderr, "skinmaker: %s\n", e.what());
        return 1;
    }
    return 0;
}
