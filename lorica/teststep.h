#pragma once

#include "lorica/loricaerrors.h"
#include "lorica/trace.h"

#include <exception>
#include <stdexcept>

namespace Lorica {

// Runs one step of a test and turns its failure into the step's result code:
// a time-out 10060 (or whatever `onTimeout` decides), an unreachable server
// 10065; anything else sets -1 and leaves as LoricaUndefined.
template <typename Step, typename OnTimeout>
void runStep(const char* text, int& code, Step step, OnTimeout onTimeout)
{
    try
    {
        step();
    }
    catch (const StunUserTimedout& e)
    {
        LORICA_TRACE(<< text << e.what());
        onTimeout();
    }
    catch (const StunHostUnreachable& e)
    {
        LORICA_TRACE(<< text << e.what());
        code = kResultUnreachable;
    }
    catch (const std::exception& e)
    {
        code = -1;
        throw LoricaUndefined(e.what());
    }
    catch (...)
    {
        code = -1;
        throw LoricaUndefined();
    }
}

template <typename Step>
void runStep(const char* text, int& code, Step step)
{
    runStep(text, code, step, [&] { code = kResultTimedOut; });
}

} // namespace Lorica
