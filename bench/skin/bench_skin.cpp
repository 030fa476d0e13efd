// Loading skins: the whole archive is decoded once at start, so this is what a
// window's start-up pays; look-ups afterwards are hash finds.
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/QZlibDir.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

// The build must define VX_SKIN_OUTPUT as a string literal, since QStringLiteral needs one at
// compile time.
const QString kOut = QStringLiteral(VX_SKIN_OUTPUT);

void BM_LoadAppResources(benchmark::State& state)
{
    for (auto _ : state)
    {
        // Built inside the loop, so each pass pays for a full load and for tearing the skin down
        // again.
        QResourceManager skin(kOut + "/appres/appres.dir", "appres.xml");
        benchmark::DoNotOptimize(skin.pixmap("logo"));
    }
}
BENCHMARK(BM_LoadAppResources)->Unit(benchmark::kMillisecond);

void BM_LoadWindowSkin(benchmark::State& state)
{
    for (auto _ : state)
    {
        QResourceManager skin(kOut + "/skins/VemvoxSkin.dir", "VemvoxSkin.xml");
        benchmark::DoNotOptimize(skin.borderImage("frameTop"));
    }
}
BENCHMARK(BM_LoadWindowSkin)->Unit(benchmark::kMillisecond);

void BM_ExtractMember(benchmark::State& state)
{
    QZlibDir archive;
    // The archive is opened once, outside the timed loop, so the passes measure extracting one
    // member and not reading the directory.
    archive.loadDirectory(kOut + "/appres/appres.dir");
    QByteArray out;
    for (auto _ : state)
    {
        archive.readFile("appres.xml", out);
        benchmark::DoNotOptimize(out.data());
    }
    // out still holds the member from the last pass, so the rate counts bytes as readFile delivers
    // them.
    state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_ExtractMember)->Unit(benchmark::kMillisecond);

void BM_LookUp(benchmark::State& state)
{
    QResourceManager skin(kOut + "/appres/appres.dir", "appres.xml");
    for (auto _ : state)
        benchmark::DoNotOptimize(skin.buttonPixmap("dialpad_btn_5"));
}
BENCHMARK(BM_LookUp);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform when this object is built, so the variable has to be set before it;
    // pixmaps in turn need the object to exist.
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
