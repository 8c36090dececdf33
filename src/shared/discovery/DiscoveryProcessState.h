#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "shared/discovery/UrlRetriever.h"

// What every discovery manager of the process shares: the discovery lock over the tables, the
// fetches in progress and the finished fetches that wait to be deleted. Retrievers are deleted
// only outside the lock: deleting one joins its thread, whose completion may want the lock.
struct DiscoveryProcessState
{
    struct Fetch
    {
        std::unique_ptr<UrlRetriever> retriever;
        const void* owner = nullptr; // the manager that started it
    };

    // Recursive: listener calls and asset removal run while it is held.
    std::recursive_mutex lock;
    std::vector<Fetch> fetchesInProgress;
    std::vector<std::unique_ptr<UrlRetriever>> finishedFetches;
};
