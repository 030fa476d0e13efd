#pragma once

#include <QString>

#include <functional>

// A line-by-line account of start-up and hand-over events for the tests that run
// the program as a whole. Only the test build of the program installs a sink;
// otherwise reporting does nothing.
void setTestReportSink(std::function<void(const QString&)> sink);
void testReport(const QString& line);
