#pragma once

#include "velmar/Vemvox-QT/app/MainWindowServices.h"
#include "velmar/Vemvox-QT/app/Program.h"

// What start-up and exit need of the pop-ups and the conversation windows,
// over the main window (which reaches the conversation windows through its
// dialogs) and the pop-up base.
class MainWindowNeighbours : public INeighbourServices
{
public:
    void initIMForms() override;
    void closeAllIMLogForms() override;
    void closeAllAutoCloseForms() override;
    void setPopupShutdown() override;
    void closeAllIMForms() override;
    void clearEmoticonTable() override;
};

// The program's parts: the real main window and its neighbours.
ProgramParts makeProgramParts();
