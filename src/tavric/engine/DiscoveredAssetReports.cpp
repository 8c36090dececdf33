/*
 * Folds asset reports into one pending entry per id and hands them out in order of first report.
 * The map holds the entries and the deque their order; both change under one lock and hold the
 * same ids. A flag records that a turn is due, so one caller of add schedules it and endTurn
 * decides whether another follows.
 */
#include "tavric/engine/DiscoveredAssetReports.h"

#include <utility>

bool DiscoveredAssetReports::add(const char* id, const char* json, Report report)
{
    const std::string key = id != nullptr ? id : "";
    std::lock_guard<std::mutex> guard(_lock);
    auto [entry, isNew] = _waiting.try_emplace(key);
    Change& change = entry->second;
    if (isNew)
    {
        change.id = key;
        _order.push_back(key);
    }
    if (report == Report::undiscovered)
    {
        // The first departure is the one the application heard of, should it hear it.
        if (!change.left)
        {
            change.left = true;
            change.leftJson = json != nullptr ? json : "";
        }
        change.present = false;
        change.json.clear();
    }
    else
    {
        // An earlier departure stays recorded: undiscovered then rediscovered yields left and
        // present both true, with the newest json.
        change.present = true;
        change.json = json != nullptr ? json : "";
    }
    // Only the call that turns the flag from false to true answers true.
    return !std::exchange(_turnDue, true);
}

bool DiscoveredAssetReports::take(Change& change)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (_order.empty())
        return false;
    auto entry = _waiting.find(_order.front());
    _order.pop_front();
    change = std::move(entry->second);
    _waiting.erase(entry);
    return true;
}

bool DiscoveredAssetReports::endTurn()
{
    std::lock_guard<std::mutex> guard(_lock);
    _turnDue = !_order.empty();
    return _turnDue;
}

void DiscoveredAssetReports::clear()
{
    std::lock_guard<std::mutex> guard(_lock);
    _waiting.clear();
    _order.clear();
    _turnDue = false;
}

bool DiscoveredAssetReports::turnDue()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _turnDue;
}
