#pragma once

class MainFormImpl;

// The Help menu's "Report a Problem". The user is told first what would be
// sent and where; only with their yes is the client's log uploaded (with its
// secrets blanked out) and the customer-service page opened, naming the
// upload so that support staff can find it.
void runReportProblem(MainFormImpl& window);
