// Skin XML over arbitrary bytes: parse, decode every image, look everything up.
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QMovie>

#include <cstddef>
#include <cstdint>

// Runs once before the first input. The platform has to be set before the application object is
// built, and the object is static so that it lives on through all inputs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto skin = QResourceManager::fromXml(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    // Every id comes from the skin itself, so each look-up must give an object; the pointers are
    // used unchecked, and a null one would crash the run.
    for (auto type : {QResourceManager::Image, QResourceManager::ButtonImage, QResourceManager::BorderImage})
        for (const QString& id : skin->ids(type))
        {
            QResourcePixmap* r = type == QResourceManager::Image ? skin->image(id)
                                 : type == QResourceManager::ButtonImage ? skin->buttonImage(id)
                                                                         : skin->borderImage(id);
            (void)r->frameWidth();
            (void)r->frameHeight();
        }
    for (const QString& id : skin->ids(QResourceManager::Movie))
    {
        QMovie* movie = skin->movie(id);
        (void)movie->isValid();
        // A movie may have no high-resolution partner, and a frame is asked for only after jumping
        // to the first one has worked.
        if (QMovie* hiDpi = skinMovieFor(movie, 2.0); hiDpi && movie->jumpToFrame(0))
            (void)skinMovieFrame(*movie, hiDpi);
    }
    (void)skin->backgroundColor();
    return 0;
}
