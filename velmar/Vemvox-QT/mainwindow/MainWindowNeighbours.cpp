/*
 * Ties the program's start-up and exit code to the real windows: the methods forward to the
 * conversation, pop-up and main window code, and makeProgramParts() supplies the factories that
 * create the main window and this adapter.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowNeighbours.h"

#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"
#include "velmar/Vemvox-QT/im/Emoticons.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"

// The leading :: picks the free function; without it the method would call itself without end.
void MainWindowNeighbours::initIMForms()
{
    ::initIMForms();
}

void MainWindowNeighbours::closeAllIMLogForms()
{
    ::closeAllIMLogForms();
}

void MainWindowNeighbours::closeAllAutoCloseForms()
{
    QAutoCloseForm::closeAll();
}

void MainWindowNeighbours::setPopupShutdown()
{
    MainFormImpl::setApplicationClosing(true);
}

void MainWindowNeighbours::closeAllIMForms()
{
    ::closeAllIMForms();
}

void MainWindowNeighbours::clearEmoticonTable()
{
    ::clearEmoticonTable();
}

ProgramParts makeProgramParts()
{
    ProgramParts parts;
    // Nothing is built yet: each factory makes a new object, owned by its caller, when it is
    // called.
    parts.createMainWindow = [](QLocaleUtil& locale) -> std::unique_ptr<IMainWindow> {
        return std::make_unique<MainFormImpl>(&locale, MainFormImpl::programEnvironment());
    };
    parts.createNeighbours = [] { return std::make_unique<MainWindowNeighbours>(); };
    return parts;
}
