/*
 * Keeps one pointer per thread that a Scope swaps and later puts back, so scopes must end in
 * reverse order.
 */
#include "tavric/group/GroupCreationLines.h"

namespace
{
    thread_local LogEventLines* t_lines = nullptr;
}

namespace GroupCreationLines
{
    LogEventLines& current()
    {
        thread_local LogEventLines everyLine(nullptr);
        return t_lines != nullptr ? *t_lines : everyLine;
    }

    Scope::Scope(LogEventLines* lines) : _previous(t_lines) { t_lines = lines; }

    Scope::~Scope() { t_lines = _previous; }
}
