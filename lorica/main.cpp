// qlorica: probes the network path of this machine (NAT type, port allocation,
// hairpinning, IP fragmentation), posts the report and ends by itself.

#include "lorica/loricadatacollection.h"
#include "lorica/loricarun.h"
#include "lorica/trace.h"

#include <QCoreApplication>

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        std::cout << Lorica::kVersion << std::flush;
        return 0;
    }

    const Lorica::CommandLine cl = Lorica::parseCommandLine(argc, argv);
    if (!cl.valid)
        return 1;

    // A line that selects no test has nothing to report: end at once.
    if (cl.flags == 0)
    {
        Lorica::traceRaw("0");
        return 0;
    }

    const Lorica::LoricaSettings settings = Lorica::LoricaSettings::load();
    const std::string host = cl.host.value_or(settings.stunServer);

    QCoreApplication app(argc, argv);
    LoricaDataCollect collect(QString::fromStdString(host), QString::fromStdString(settings.uploadUrl),
                              QString::fromStdString(settings.chargenServer));
    QObject::connect(&collect, &LoricaDataCollect::collectionFinished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    int result = 0;
    try
    {
        result = collect.start(cl.flags, cl.count);
    }
    catch (const std::exception& e)
    {
        std::cerr << "qlorica: the run stopped in an undefined state: " << e.what() << std::endl;
        return 2;
    }
    Lorica::traceRaw(std::to_string(result));
    return app.exec();
}
