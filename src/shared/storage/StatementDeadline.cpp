/*
 * True once the owner's stop flag is set or the tick count exceeds the limit; a null flag leaves
 * only the clock.
 */
#include "shared/storage/StatementDeadline.h"

#include "shared/base/UtilsBasics.h"

bool StatementDeadline::passed() const
{
    return (_stopping != nullptr && _stopping->load(std::memory_order_relaxed)) || Utils::getTickNanos() > _nanos;
}
