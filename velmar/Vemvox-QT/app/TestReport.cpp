/*
 * Hands each reported line to one process-wide callback; while that is empty, the line is dropped.
 */
#include "velmar/Vemvox-QT/app/TestReport.h"

namespace {
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}
} // namespace

void setTestReportSink(std::function<void(const QString&)> s)
{
    sink() = std::move(s);
}

void testReport(const QString& line)
{
    if (sink())
        sink()(line);
}
