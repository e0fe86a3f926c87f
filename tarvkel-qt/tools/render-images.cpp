// Renders the SVG drawings of the image folder into PNG files at their drawn
// size (four times the shown size), with the recoloured button states.
//   tarvkel-render-images <svg folder> <image-states.json> <png folder>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

namespace {

// Takes the drawing as bytes rather than a path, so that main() can pass one recoloured in memory.
// Bytes that do not parse as SVG, among them the empty array readAll() returns for an unreadable
// file, give false, as does a PNG that cannot be written.
bool render(const QByteArray& svg, const QString& out) {
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return false;
    QImage image(renderer.defaultSize(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared or the undrawn parts would show
    // garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image.save(out, "PNG");
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <svg folder> <image-states.json> <png folder>\n", argv[0]);
        return 2;
    }
    const QDir source(QString::fromLocal8Bit(argv[1]));
    const QJsonObject states = QJsonDocument::fromJson(readAll(QString::fromLocal8Bit(argv[2]))).object();
    const QString outDir = QString::fromLocal8Bit(argv[3]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "cannot create %s\n", argv[3]);
        return 1;
    }
    int failures = 0;
    for (const QFileInfo& file : source.entryInfoList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name)) {
        // completeBaseName() cuts at the last dot only, so a drawing "a.b.svg" becomes "a.b.png".
        if (!render(readAll(file.filePath()), outDir + QLatin1Char('/') + file.completeBaseName() + ".png")) {
            std::fprintf(stderr, "cannot render %s\n", qPrintable(file.filePath()));
            ++failures;
        }
    }
    const QByteArray base = states.value(QStringLiteral("base")).toString().toLatin1();
    const QJsonObject colours = states.value(QStringLiteral("states")).toObject();
    for (const QJsonValue& v : states.value(QStringLiteral("images")).toArray()) {
        const QString name = v.toString();
        const QByteArray svg = readAll(source.filePath(name + ".svg"));
        if (svg.isEmpty()) {
            std::fprintf(stderr, "no drawing for %s\n", qPrintable(name));
            ++failures;
            continue;
        }
        for (auto it = colours.begin(); it != colours.end(); ++it) {
            const QString stateName = name + QLatin1Char('_') + it.key();
            if (source.exists(stateName + ".svg")) continue;  // drawn by hand, rendered above
            QByteArray recoloured = svg;
            // The recolouring is a plain text replacement in the SVG source: each occurrence of
            // the base colour must be spelled exactly as in the states file, letter case included,
            // or it keeps its colour.
            recoloured.replace(base, it.value().toString().toLatin1());
            if (!render(recoloured, outDir + QLatin1Char('/') + stateName + ".png")) ++failures;
        }
    }
    // One failed picture does not stop the run; it shows in the exit code, 1 here against 2 for
    // wrong arguments.
    return failures == 0 ? 0 : 1;
}
