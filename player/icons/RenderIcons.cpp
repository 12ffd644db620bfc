// zuvo-render-icons OUT_DIR SVG...: renders each SVG at its own size into OUT_DIR/<name>.png,
// the button images of the player window. Runs at build time.
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    // Set before the application is created, so the tool renders without any display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    // Exits with 2 when there is no output folder or no SVG; a read or write failure exits with 1.
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: zuvo-render-icons OUT_DIR SVG...\n");
        return 2;
    }
    const QString outDir = arguments.at(1);
    for (qsizetype i = 2; i < arguments.size(); ++i) {
        QSvgRenderer renderer(arguments.at(i));
        if (!renderer.isValid()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments.at(i)));
            return 1;
        }
        // Drawn at the SVG's own default size. The uninitialised pixels are made transparent
        // first, so uncovered areas stay clear.
        QImage image(renderer.defaultSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // Painting is ended before the save.
        painter.end();
        // completeBaseName keeps inner dots, so "a.b.svg" becomes OUT_DIR/a.b.png.
        const QString out = outDir + '/' + QFileInfo(arguments.at(i)).completeBaseName() + ".png";
        if (!image.save(out, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
            return 1;
        }
    }
    return 0;
}
