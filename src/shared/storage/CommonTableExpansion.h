#pragma once

#include <cstdint>
#include <string_view>

// SQLite copies a common table expression's definition into every place that names it, before it
// plans anything, and none of its hooks (step handler, interrupt, authorizer) is asked while it
// does: a dozen definitions that each name the one before twice take seconds to prepare. This
// counts, from the statement's text alone, how many copies the prepare would make: each name of a
// definition costs one plus what its own definition names, whether that definition comes before
// or after it in the WITH list. Names are matched without regard to case and scope, so the count
// never falls short of SQLite's. Saturates at kSaturated.
namespace CommonTableExpansion
{
    constexpr uint64_t kSaturated = uint64_t{1} << 40;

    uint64_t copiesToPrepare(std::string_view sql);
}
