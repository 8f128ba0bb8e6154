// render-icon <input.svg> <output.png> <size>: draws an SVG into a square PNG at build time.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform plugin when constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // The program's own name counts as the first of the four.
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: render-icon <input.svg> <output.png> <size>\n");
        return 2;
    }
    QSvgRenderer renderer(arguments[1]);
    bool ok = false;
    const int size = arguments[3].toInt(&ok);
    if (!renderer.isValid() || !ok || size <= 0) {
        std::fprintf(stderr, "render-icon: cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // The target is the whole square, so a drawing of other proportions is stretched to fill it.
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    QSaveFile file(arguments[2]);
    // QSaveFile writes to a temporary file and replaces the output only on commit, so a failed run
    // leaves an existing PNG untouched.
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        std::fprintf(stderr, "render-icon: cannot write %s\n", qPrintable(arguments[2]));
        return 1;
    }
    return 0;
}
